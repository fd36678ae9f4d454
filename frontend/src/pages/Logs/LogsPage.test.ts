import { afterEach, beforeEach, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import * as icons from '@element-plus/icons-vue'
import { subscriberCount } from '@/bridge'
import { mockBridge } from '@/bridge/testing/mockBridge'
import LogsPage from './LogsPage.vue'

// Mounting with the component library is slow on a busy machine.
vi.setConfig({ testTimeout: 60_000 })

const entry = (i: number, operator = '中控端') => ({ time: '01-01 00:00:00', deviceType: '', roomNo: String(i), operator, action: '开机' })

let wrapper: VueWrapper | undefined

async function show(): Promise<VueWrapper> {
  wrapper = mount(LogsPage, { global: { plugins: [ElementPlus], components: icons } })
  await flushPromises()
  return wrapper
}

const rooms = (w: VueWrapper) => w.findAll('[data-test=log-row] .room').map((r) => r.text())

beforeEach(() => mockBridge().reset())
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.useRealTimers()
})

it('a pushed entry goes on top of a full list, the oldest drops out and the count stays 200', async () => {
  mockBridge().answer('GetOperationLogs', Array.from({ length: 200 }, (_, i) => entry(i, i === 199 ? '遥控9号' : '中控端')))
  const w = await show()
  expect(w.get('[data-test=log-count]').text()).toBe('200条记录')
  vi.useFakeTimers()
  mockBridge().emit('oplog-added', entry(999, '副中控(前台)'))
  await vi.advanceTimersByTimeAsync(100)
  await flushPromises()
  const shown = rooms(w)
  expect(shown).toHaveLength(200)
  expect(shown[0]).toBe('999')
  expect(shown.at(-1)).toBe('198')
  expect(w.get('[data-test=log-count]').text()).toBe('200条记录')
  expect(w.findAll('[data-test=log-device]')[0].text()).toBe('空调')
})

it('shows a burst of pushed entries together and skips what is not an entry', async () => {
  mockBridge().answer('GetOperationLogs', [entry(1)])
  const w = await show()
  vi.useFakeTimers()
  mockBridge().emit('oplog-added', [])
  mockBridge().emit('oplog-added', { roomNo: 5, operator: {} })
  for (let i = 0; i < 500; i++) mockBridge().emit('oplog-added', entry(1000 + i))
  await flushPromises()
  // Not yet drawn: the rows follow within 100 ms.
  expect(rooms(w)).toEqual(['1'])
  await vi.advanceTimersByTimeAsync(100)
  await flushPromises()
  const shown = rooms(w)
  expect(shown).toHaveLength(200)
  expect([shown[0], shown.at(-1)]).toEqual(['1499', '1300'])
})

it.each([
  ['a null answer is an empty log', () => null, '暂无操作记录'],
  ['a failed load shows the list as it was', () => { throw new Error('x') }, '暂无操作记录'],
])('%s', async (_n, answer, text) => {
  mockBridge().on('GetOperationLogs', answer)
  const w = await show()
  expect(w.get('[data-test=logs-empty]').text()).toBe(text)
})

it('a failed refresh keeps the entries it had', async () => {
  mockBridge().answer('GetOperationLogs', [entry(1), entry(2)])
  const w = await show()
  mockBridge().fail('GetOperationLogs', 'gone')
  await w.get('[data-test=logs-refresh]').trigger('click')
  await flushPromises()
  expect(rooms(w)).toEqual(['1', '2'])
})

it('lets go of its subscription when removed', async () => {
  mockBridge().answer('GetOperationLogs', [])
  const w = await show()
  expect(subscriberCount('oplog-added')).toBe(1)
  w.unmount()
  wrapper = undefined
  expect(subscriberCount('oplog-added')).toBe(0)
})
