import { defineStore } from 'pinia'
import { ref } from 'vue'
import { program, errorText, type LoginCredentials, type UserInfo } from '@/bridge'
import { useRoomStore } from './room'

export interface User extends UserInfo {
  token: string
}

export const USER_KEY = 'user'
export const LOGGED_IN_KEY = 'isLoggedIn'
const LOGIN_FAILED = '登录失败'
const ROOM_INIT_DELAY_MS = 500

function readStoredUser(): User | null {
  try {
    const raw = localStorage.getItem(USER_KEY)
    if (!raw) return null
    const u = JSON.parse(raw)
    return u && typeof u === 'object' ? { ...u, token: '' } : null
  } catch {
    return null
  }
}

function forgetStoredLogin(): void {
  localStorage.removeItem(USER_KEY)
  localStorage.removeItem(LOGGED_IN_KEY)
}

export const useAuthStore = defineStore('auth', () => {
  // The token lives in memory only, so a reload is never logged in, whatever storage kept.
  const user = ref<User | null>(readStoredUser())
  const isLoggedIn = ref(localStorage.getItem(LOGGED_IN_KEY) === 'true' && !!user.value?.token)
  let roomInit: ReturnType<typeof setTimeout> | null = null

  window.addEventListener('pagehide', forgetStoredLogin)
  window.addEventListener('beforeunload', forgetStoredLogin)

  async function login(username: string, password: string, remember: boolean): Promise<void> {
    let answer
    try {
      answer = await program.BackendLogin({ username, password })
    } catch (e) {
      throw new Error(errorText(e) || LOGIN_FAILED)
    }
    if (!answer?.success) throw new Error(answer?.message || LOGIN_FAILED)

    const u = answer.user ?? ({} as Partial<UserInfo>)
    const userInfo: UserInfo = {
      id: u.id ?? null,
      username: u.username ?? null,
      nickname: u.nickname ?? null,
      mobile: u.mobile ?? null,
      avatar: u.avatar ?? null,
    }
    const token = answer.token ?? ''
    user.value = { ...userInfo, token }
    isLoggedIn.value = true
    localStorage.setItem(LOGGED_IN_KEY, 'true')
    localStorage.setItem(USER_KEY, JSON.stringify(userInfo))

    try {
      await program.ConnectWithToken({ token, userInfo })
      const room = useRoomStore()
      room.clearAllData()
      if (roomInit) clearTimeout(roomInit)
      roomInit = setTimeout(() => {
        roomInit = null
        void room.init()
      }, ROOM_INIT_DELAY_MS)
    } catch {
      // the link reports its own state through "websocket-status"
    }

    try {
      await program.SaveLoginCredentials({ username, password: remember ? password : '', rememberPassword: remember })
    } catch {
      // remembering is a convenience
    }
  }

  async function logout(): Promise<void> {
    try {
      await program.BackendLogout()
    } catch {
      // logged out here whatever the program answers
    }
    if (roomInit) clearTimeout(roomInit)
    roomInit = null
    isLoggedIn.value = false
    user.value = null
    forgetStoredLogin()
    useRoomStore().clearAllData()
  }

  async function getSavedCredentials(): Promise<LoginCredentials> {
    try {
      const c = await program.GetLoginCredentials()
      const remember = c?.rememberPassword === true
      return {
        username: typeof c?.username === 'string' ? c.username : '',
        password: remember && typeof c?.password === 'string' ? c.password : '',
        rememberPassword: remember,
      }
    } catch {
      return { username: '', password: '', rememberPassword: false }
    }
  }

  return { isLoggedIn, user, login, logout, getSavedCredentials }
})
