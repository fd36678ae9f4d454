import { afterEach, beforeEach, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'
import ElementPlus from 'element-plus'
import * as icons from '@element-plus/icons-vue'
import { mockBridge } from '@/bridge/testing/mockBridge'
import LoginPage from './LoginPage.vue'

// Mounting with the component library is slow on a busy machine.
vi.setConfig({ testTimeout: 60_000 })

const SAVED = { username: 'cafe01', password: 'cafe01-pass', rememberPassword: true }

let wrapper: VueWrapper | undefined

function show(): VueWrapper {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:any(.*)', component: LoginPage }] })
  wrapper = mount(LoginPage, { global: { plugins: [ElementPlus, router], components: icons } })
  return wrapper
}

// The text fields carry their test name on the input itself, the check box on its label.
const field = (w: VueWrapper, test: string) =>
  w.get(`input[data-test=${test}], [data-test=${test}] input`).element as HTMLInputElement

beforeEach(() => {
  setActivePinia(createPinia())
  mockBridge().reset()
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
})

it('fills the form from the remembered login', async () => {
  mockBridge().answer('GetLoginCredentials', SAVED)
  const w = show()
  await flushPromises()
  expect(field(w, 'username').value).toBe('cafe01')
  expect(field(w, 'password').value).toBe('cafe01-pass')
  expect(field(w, 'remember').checked).toBe(true)
})

it.each([
  ['a user name', 'username', 'other'],
  ['a password', 'password', 'typed-pass'],
])('%s typed before the remembered login arrives is kept, and nothing else is filled in', async (_n, typed, text) => {
  let answer: (v: unknown) => void = () => {}
  mockBridge().on('GetLoginCredentials', () => new Promise((resolve) => (answer = resolve)))
  const w = show()
  await flushPromises()
  await w.get(`input[data-test=${typed}]`).setValue(text)
  answer(SAVED)
  await flushPromises()
  for (const name of ['username', 'password']) expect(field(w, name).value).toBe(name === typed ? text : '')
  expect(field(w, 'remember').checked).toBe(false)
})
