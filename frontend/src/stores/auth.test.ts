import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mockBridge } from '@/bridge/testing/mockBridge'
import { useAuthStore } from './auth'
import { useRoomStore } from './room'

const USER = { id: 1001, username: 'cafe01', nickname: '网咖', mobile: '139', avatar: '' }

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers()
})

afterEach(() => vi.useRealTimers())

function answerLogin() {
  mockBridge()
    .answer('BackendLogin', { success: true, user: USER, token: 'tok' })
    .answer('ConnectWithToken', { success: true })
    .answer('SaveLoginCredentials', { success: true })
}

describe('login', () => {
  it('logs in, connects, remembers and starts the room store 500 ms later', async () => {
    answerLogin()
    const auth = useAuthStore()
    const room = useRoomStore()
    const init = vi.spyOn(room, 'init').mockResolvedValue()
    await auth.login('cafe01', 'pw', true)
    expect(mockBridge().calls).toEqual([
      { method: 'BackendLogin', args: [{ username: 'cafe01', password: 'pw' }] },
      { method: 'ConnectWithToken', args: [{ token: 'tok', userInfo: USER }] },
      { method: 'SaveLoginCredentials', args: [{ username: 'cafe01', password: 'pw', rememberPassword: true }] },
    ])
    expect(auth.isLoggedIn).toBe(true)
    expect(auth.user).toEqual({ ...USER, token: 'tok' })
    expect(localStorage.getItem('isLoggedIn')).toBe('true')
    // The token stays in memory.
    expect(JSON.parse(localStorage.getItem('user')!)).toEqual(USER)
    expect(init).not.toHaveBeenCalled()
    vi.advanceTimersByTime(500)
    expect(init).toHaveBeenCalledOnce()
  })

  it('without remember the password is not kept', async () => {
    answerLogin()
    await useAuthStore().login('cafe01', 'pw', false)
    expect(mockBridge().argsOf('SaveLoginCredentials')).toEqual([[{ username: 'cafe01', password: '', rememberPassword: false }]])
  })

  it.each([
    { name: 'a refusal with its message', answer: { success: false, message: '密码错误' }, text: '密码错误' },
    { name: 'a refusal without one', answer: { success: false }, text: '登录失败' },
    { name: 'a failing call', fails: 'link down', text: 'link down' },
    { name: 'a failing call without text', fails: '', text: '登录失败' },
  ])('$name fails with "$text" and stays logged out', async (c) => {
    if (c.fails !== undefined) mockBridge().fail('BackendLogin', c.fails)
    else mockBridge().answer('BackendLogin', c.answer)
    const auth = useAuthStore()
    await expect(auth.login('cafe01', 'bad', true)).rejects.toThrow(new Error(c.text))
    expect(auth.isLoggedIn).toBe(false)
    expect(localStorage.getItem('isLoggedIn')).toBeNull()
    expect(mockBridge().methods()).toEqual(['BackendLogin'])
  })

  it('a failing connect or credential save still logs in', async () => {
    mockBridge().answer('BackendLogin', { success: true, user: USER, token: 'tok' }).fail('ConnectWithToken').fail('SaveLoginCredentials')
    const auth = useAuthStore()
    await auth.login('cafe01', 'pw', true)
    expect(auth.isLoggedIn).toBe(true)
  })
})

describe('logout and reloads', () => {
  it('logout forgets the login even when the program fails', async () => {
    answerLogin()
    const auth = useAuthStore()
    vi.spyOn(useRoomStore(), 'init').mockResolvedValue()
    await auth.login('cafe01', 'pw', true)
    mockBridge().fail('BackendLogout')
    await auth.logout()
    expect(auth.isLoggedIn).toBe(false)
    expect(auth.user).toBeNull()
    expect(localStorage.getItem('user')).toBeNull()
    expect(localStorage.getItem('isLoggedIn')).toBeNull()
    // The pending room start was cancelled.
    vi.advanceTimersByTime(1000)
    expect(useRoomStore().init).not.toHaveBeenCalled()
  })

  it('stored keys that survived a forced end do not count as logged in', () => {
    localStorage.setItem('isLoggedIn', 'true')
    localStorage.setItem('user', JSON.stringify(USER))
    expect(useAuthStore().isLoggedIn).toBe(false)
  })

  it('unloading the page removes both keys', () => {
    useAuthStore()
    localStorage.setItem('isLoggedIn', 'true')
    localStorage.setItem('user', '{}')
    window.dispatchEvent(new Event('pagehide'))
    expect(localStorage.getItem('isLoggedIn')).toBeNull()
    expect(localStorage.getItem('user')).toBeNull()
  })
})

describe('getSavedCredentials', () => {
  it.each([
    [{ username: 'cafe01', password: 'pw', rememberPassword: true }, { username: 'cafe01', password: 'pw', rememberPassword: true }],
    [{ username: 'cafe01', password: 'pw', rememberPassword: false }, { username: 'cafe01', password: '', rememberPassword: false }],
    [null, { username: '', password: '', rememberPassword: false }],
  ])('%j -> %j', async (answer, want) => {
    mockBridge().answer('GetLoginCredentials', answer)
    expect(await useAuthStore().getSavedCredentials()).toEqual(want)
  })

  it('a failing call gives empty credentials', async () => {
    mockBridge().fail('GetLoginCredentials')
    expect(await useAuthStore().getSavedCredentials()).toEqual({ username: '', password: '', rememberPassword: false })
  })
})
