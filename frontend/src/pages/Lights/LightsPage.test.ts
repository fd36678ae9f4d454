import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import ElementPlus from 'element-plus'
import * as icons from '@element-plus/icons-vue'
import { subscriberCount } from '@/bridge'
import { mockBridge } from '@/bridge/testing/mockBridge'
import { toast } from '@/components/toast'
import { usePreferencesStore } from '@/stores/preferences'
import LightsPage from './LightsPage.vue'

// Mounting with the component library is slow on a busy machine.
vi.setConfig({ testTimeout: 60_000 })

const ROOMS = [
  {
    id: 1,
    roomNo: 'L1',
    roomName: '包间1',
    isOnline: true,
    devices: [
      { entity_id: 'switch.a', device_name: '包间1 灯', state: 'off' },
      { entity_id: 'switch.b', device_name: '包间1 门', state: 'off' },
    ],
  },
  { id: 2, roomNo: 'L2', roomName: '包间2', isOnline: true, devices: [{ entity_id: 'switch.c', device_name: '', state: 'on' }] },
  { id: 3, roomNo: 'L3', roomName: '大厅', isOnline: false, devices: [{ entity_id: 'switch.d', device_name: '', state: 'off' }] },
]

let wrapper: VueWrapper | undefined
const toasts = { success: [] as unknown[], warning: [] as unknown[], error: [] as unknown[] }

function answerFirstShowing(): void {
  const m = mockBridge()
  m.answer('GetLightRooms', { success: true })
  m.answer('GetLightSettings', { success: true })
  m.answer('GetLightComputerNameBindings', {})
  m.answer('GetLightClientsTotal', 10)
  m.answer('GetRoomOrderByType', [])
  m.answer('GetRoomGroupsByType', [])
  m.answer('GetPatrolStatus', { acEnabled: false, acNextPatrolSeconds: 0, lightEnabled: true, lightNextPatrolSeconds: 125 })
}

async function showPage(): Promise<VueWrapper> {
  wrapper = mount(LightsPage, { global: { plugins: [ElementPlus], components: icons }, attachTo: document.body })
  await flushPromises()
  mockBridge().emit('light-rooms-updated', structuredClone(ROOMS))
  await flushPromises()
  return wrapper
}

const switchButton = (w: VueWrapper, id: string) => w.get(`[data-test=light-switch][data-entity-id="${id}"]`)
const stateOf = (w: VueWrapper, id: string) => switchButton(w, id).attributes('data-state')

beforeEach(() => {
  setActivePinia(createPinia())
  answerFirstShowing()
  for (const kind of ['success', 'warning', 'error'] as const) {
    toasts[kind] = []
    vi.spyOn(toast, kind).mockImplementation((m) => void toasts[kind].push(m))
  }
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.useRealTimers()
})

describe('first showing and going away', () => {
  it('asks for rooms and names, shows the pushed rooms, and lets go of its events and poll when removed', async () => {
    vi.useFakeTimers()
    const w = await showPage()
    expect(mockBridge().methods()).toEqual(
      expect.arrayContaining(['GetLightRooms', 'GetLightSettings', 'GetLightClientsTotal', 'GetPatrolStatus', 'GetRoomOrderByType']),
    )
    expect(w.findAll('[data-test=light-room]').map((c) => c.attributes('data-room-no'))).toEqual(['L1', 'L2', 'L3'])
    expect(w.get('[data-test=patrol-countdown]').text()).toBe('巡逻 02:05')
    for (const name of ['light-rooms-updated', 'state-update', 'light-settings-updated'] as const) expect(subscriberCount(name)).toBe(1)

    await vi.advanceTimersByTimeAsync(3000)
    const polls = mockBridge().argsOf('GetPatrolStatus').length
    expect(polls).toBeGreaterThanOrEqual(4)
    w.unmount()
    wrapper = undefined
    for (const name of ['light-rooms-updated', 'state-update', 'light-settings-updated'] as const) expect(subscriberCount(name)).toBe(0)
    await vi.advanceTimersByTimeAsync(3000)
    expect(mockBridge().argsOf('GetPatrolStatus')).toHaveLength(polls)
  })

  it('relabels switches from pushed names and lights a switch from its report', async () => {
    const w = await showPage()
    expect(switchButton(w, 'switch.a').text()).toBe('照明')
    mockBridge().emit('light-settings-updated', { switchNames: { col2: { left: '吊灯', right: '' } } })
    await flushPromises()
    expect(switchButton(w, 'switch.a').text()).toBe('吊灯')
    expect(switchButton(w, 'switch.b').text()).toBe('开关2')
    mockBridge().emit('state-update', { type: 'state_update', data: { entity_id: 'switch.d', state: 'on' } })
    await flushPromises()
    expect(stateOf(w, 'switch.d')).toBe('on')
  })
})

describe('a refused or failed command changes nothing shown', () => {
  it.each([
    ['refused by the program', () => ({ success: false, error: '后端服务未连接' }), '控制失败: 后端服务未连接'],
    ['failed call', () => { throw new Error('连接已关闭') }, '控制失败: 连接已关闭'],
  ])('single switch, %s', async (_n, answer, text) => {
    mockBridge().on('ControlLight', answer)
    const w = await showPage()
    await switchButton(w, 'switch.a').trigger('click')
    await flushPromises()
    expect(toasts.error).toEqual([text])
    expect(stateOf(w, 'switch.a')).toBe('off')
  })

  it('a room switch stops at the first refusal and keeps what went through', async () => {
    mockBridge().on('ControlLight', (id: string) => (id === 'switch.b' ? { success: false, error: 'x' } : { success: true }))
    const w = await showPage()
    await w.get('[data-test=light-room][data-room-no="L1"] [data-test=room-switch]').trigger('click')
    await flushPromises()
    expect(mockBridge().argsOf('ControlLight')).toEqual([
      ['switch.a', 'turn_on'],
      ['switch.b', 'turn_on'],
    ])
    expect(toasts.error).toEqual(['控制失败'])
    expect([stateOf(w, 'switch.a'), stateOf(w, 'switch.b')]).toEqual(['on', 'off'])
  })
})

describe('a switched light waits for its unit', () => {
  it.each([
    ['no report comes: the state the program heard shows again', null, 'off'],
    ['its report confirms the command', 'on', 'on'],
  ])('%s', async (_n, report, shown) => {
    vi.useFakeTimers()
    mockBridge().answer('ControlLight', { success: true })
    mockBridge().answer('GetDevices', [{ entityId: 'switch.a', state: 'off', attributes: {} }])
    const w = await showPage()
    await switchButton(w, 'switch.a').trigger('click')
    await flushPromises()
    expect(stateOf(w, 'switch.a')).toBe('on')
    if (report) mockBridge().emit('state-update', { type: 'state_update', data: { entity_id: 'switch.a', state: report } })
    await vi.advanceTimersByTimeAsync(2900)
    expect(stateOf(w, 'switch.a')).toBe('on')
    await vi.advanceTimersByTimeAsync(200)
    await flushPromises()
    expect(stateOf(w, 'switch.a')).toBe(shown)
    expect(mockBridge().argsOf('GetDevices')).toHaveLength(report ? 0 : 1)
  })
})

describe('all on and all off', () => {
  it.each([
    ['全开 counts the switches it turned on in online rooms', 'all-on', () => ({ success: true }), [['switch.a', 'turn_on'], ['switch.b', 'turn_on']], 'success', '已全部开启 (开启2个开关)'],
    ['全关 counts the switches it turned off', 'all-off', () => ({ success: true }), [['switch.c', 'turn_off']], 'success', '已全部关闭 (关闭1个开关)'],
    ['全开 stops at a refusal', 'all-on', () => ({ success: false, error: '后端服务未连接' }), [['switch.a', 'turn_on']], 'error', '全开失败'],
    ['全关 stops at a failed call', 'all-off', () => { throw new Error('gone') }, [['switch.c', 'turn_off']], 'error', '全关失败'],
  ])('%s', async (_n, button, answer, calls, kind, text) => {
    mockBridge().on('ControlLight', answer)
    const w = await showPage()
    await w.get(`[data-test=${button}]`).trigger('click')
    await flushPromises()
    expect(mockBridge().argsOf('ControlLight')).toEqual(calls)
    expect(toasts[kind as 'success' | 'error']).toEqual([text])
  })

  it('nothing to switch says so without a count', async () => {
    mockBridge().answer('ControlLight', { success: true })
    const w = await showPage()
    mockBridge().emit('light-rooms-updated', [ROOMS[1]])
    await flushPromises()
    await w.get('[data-test=all-on]').trigger('click')
    await flushPromises()
    expect(mockBridge().argsOf('ControlLight')).toEqual([])
    expect(toasts.success).toEqual(['已全部开启'])
  })
})

describe('the light client total', () => {
  it.each([
    ['12 and Enter stores 12', '12', 'keydown.enter', [[12]], '12'],
    ['-3 stores nothing', '-3', 'keydown.enter', [], '10'],
    ['text that is no number stores 0', 'abc', 'blur', [[0]], '0'],
    ['Esc leaves without storing', '7', 'keydown.esc', [], '10'],
  ])('%s', async (_n, typed, how, stored, shown) => {
    mockBridge().answer('SetLightClientsTotal', { success: true })
    const w = await showPage()
    await w.get('[data-test=stat-machines]').trigger('dblclick')
    const input = w.get('[data-test=total-input]')
    await input.setValue(typed)
    await input.trigger(how)
    await flushPromises()
    expect(mockBridge().argsOf('SetLightClientsTotal')).toEqual(stored)
    expect(w.find('[data-test=total-input]').exists()).toBe(false)
    expect(w.get('[data-test=client-total]').text()).toBe(shown)
  })
})

it.each([
  ['success', () => ({ success: true, closedRooms: [], message: '巡逻完成' }), 'success', '巡逻完成'],
  ['refusal with a message', () => ({ success: false, closedRooms: null, message: '灯光控制未启用' }), 'error', '灯光控制未启用'],
  ['refusal without a message', () => ({ success: false, closedRooms: null, message: '' }), 'error', '巡逻失败'],
  ['failed call', () => { throw new Error('x') }, 'error', '巡逻请求发送失败'],
])('巡逻: %s', async (_n, answer, kind, text) => {
  mockBridge().on('PatrolLightRooms', answer)
  const w = await showPage()
  await w.get('[data-test=patrol]').trigger('click')
  await flushPromises()
  expect(toasts[kind as 'success' | 'error']).toEqual([text])
})

describe('room-number edit in engineering mode', () => {
  it.each([
    ['an empty number warns', '  ', undefined, [], 'warning', ['房间号不能为空'], 'L1'],
    ['an unchanged number does nothing', 'L1', undefined, [], 'success', [], 'L1'],
    ['an accepted number replaces the old one', 'L9', () => ({ success: true }), [['L1', 'L9']], 'success', ['房间号已更新'], 'L9'],
    ['a refusal shows its error', 'L9', () => ({ success: false, error: '后端服务未连接' }), [['L1', 'L9']], 'error', ['后端服务未连接'], 'L1'],
    ['a refusal without error', 'L9', () => ({ success: false }), [['L1', 'L9']], 'error', ['更新失败'], 'L1'],
    ['a failed call', 'L9', () => { throw new Error('x') }, [['L1', 'L9']], 'error', ['更新失败'], 'L1'],
  ])('%s', async (_n, typed, answer, calls, kind, texts, shown) => {
    if (answer) mockBridge().on('UpdateLightRoomNo', answer)
    const w = await showPage()
    usePreferencesStore().engineeringMode = true
    await flushPromises()
    await w.get('[data-test=light-room][data-room-no="L1"] [data-test=room-no]').trigger('dblclick')
    const input = w.get('[data-test=room-no-input]')
    await input.setValue(typed)
    await input.trigger('keydown.enter')
    await flushPromises()
    expect(mockBridge().argsOf('UpdateLightRoomNo')).toEqual(calls)
    expect(toasts[kind as 'success' | 'warning' | 'error']).toEqual(texts)
    expect(w.findAll('[data-test=room-no]')[0].text()).toBe(shown)
  })
})
