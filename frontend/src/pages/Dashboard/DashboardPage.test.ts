import { mount, flushPromises } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import * as Icons from '@element-plus/icons-vue'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mockBridge } from '@/bridge/testing/mockBridge'
import { toast } from '@/components/toast'
import DashboardPage from './DashboardPage.vue'

vi.setConfig({ testTimeout: 60_000 })

let pinia: Pinia

const ROOMS = [
  { roomNo: '101', roomName: '包间101', devices: [{ entity_id: 'climate.r101', device_name: 'A' }] },
  { roomNo: '102', roomName: '包间102', devices: [{ entity_id: 'climate.r102', device_name: 'B' }] },
]

function answerProgram() {
  const answers: Record<string, unknown> = {
    GetAllUISettings: {},
    GetAllRoomSettingsFromDB: {},
    GetComputerNameBindings: {},
    GetLightComputerNameBindings: {},
    GetConfig: { rooms: ROOMS, clientsTotal: 30 },
    GetRoomGroups: [],
    GetRoomGroupsByType: [],
    GetIPScannerStatus: { running: false },
    GetRoomOrder: [],
    GetWebsocketStatus: { connected: true, connecting: false, readyState: 1 },
    GetOnlineClients: [],
    GetDevices: [
      { entityId: 'climate.r101', state: 'cool', attributes: { temperature: 24 } },
      { entityId: 'climate.r102', state: 'off', attributes: { temperature: 26 } },
    ],
    RequestDevices: { success: true },
    GetWeather: { city: '上海', temp: '18', text: '多云' },
    GetPatrolStatus: { acEnabled: true, acNextPatrolSeconds: 75, lightEnabled: false, lightNextPatrolSeconds: 0 },
    GetRoomShutdownCountdowns: [],
    GetRoomTimedShutdownCountdowns: [],
  }
  for (const [method, value] of Object.entries(answers)) mockBridge().answer(method, value)
}

let wrapper: ReturnType<typeof mount> | null = null

// How often each room's card was drawn again since it was first drawn.
let cardUpdates: Record<string, number> = {}
const countCardUpdates = {
  updated(this: { $: { type: { __name?: string } }; room?: { roomNo: string } }) {
    if (this.$.type.__name === 'RoomCard' && this.room) cardUpdates[this.room.roomNo] = (cardUpdates[this.room.roomNo] ?? 0) + 1
  },
}

async function mountDashboard() {
  cardUpdates = {}
  wrapper = mount(DashboardPage, {
    global: { plugins: [pinia, ElementPlus], components: Icons as any, mixins: [countCardUpdates] },
    attachTo: document.body,
  })
  await vi.advanceTimersByTimeAsync(0)
  await flushPromises()
  return wrapper
}

beforeEach(() => {
  document.body.innerHTML = ''
  pinia = createPinia()
  setActivePinia(pinia)
  vi.useFakeTimers()
  for (const kind of ['warning', 'error', 'success'] as const) vi.spyOn(toast, kind).mockImplementation(() => {})
  answerProgram()
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
})

describe('dashboard', () => {
  it('shows the figures, the weather and the patrol countdown after its start steps', async () => {
    const w = await mountDashboard()
    expect(w.get('[data-test="stat-ac-on"]').text()).toContain('1 / 2')
    expect(w.get('[data-test="stat-machines"]').text()).toContain('0 / 30')
    expect(w.get('[data-test="weather-value"]').text()).toBe('18°C 多云')
    expect(w.get('[data-test="patrol-countdown"]').text()).toBe('巡逻 01:15')
  })

  it('an answer of an older countdown poll that arrives late is dropped', async () => {
    let release: (v: unknown) => void = () => {}
    const w = await mountDashboard()
    // The next poll hangs; the one after answers at once with a newer figure.
    mockBridge().on('GetRoomShutdownCountdowns', () => new Promise((resolve) => (release = resolve)))
    await vi.advanceTimersByTimeAsync(1000)
    mockBridge().answer('GetRoomShutdownCountdowns', [{ roomNo: '101', remainingSeconds: 125 }])
    await vi.advanceTimersByTimeAsync(1000)
    await flushPromises()
    const icon = () => w.find('[data-room-no="101"] [data-test="countdown"]')
    expect(icon().attributes('data-text')).toMatch(/^下机关机: 2分\d秒$/)
    release([])
    await flushPromises()
    expect(icon().exists()).toBe(true)
  })

  it('the countdown poll draws again only the cards whose own data moved', async () => {
    await mountDashboard()
    await vi.advanceTimersByTimeAsync(1000)
    await flushPromises()
    // The start's own device list is applied; from now on nothing changes.
    cardUpdates = {}
    await vi.advanceTimersByTimeAsync(3000)
    await flushPromises()
    expect(cardUpdates).toEqual({})
    // Room 102's countdown starts and moves; 101 keeps nothing.
    mockBridge().answer('GetRoomShutdownCountdowns', [{ roomNo: '102', remainingSeconds: 125 }])
    await vi.advanceTimersByTimeAsync(1000)
    mockBridge().answer('GetRoomShutdownCountdowns', [{ roomNo: '102', remainingSeconds: 124 }])
    await vi.advanceTimersByTimeAsync(1000)
    await flushPromises()
    expect(cardUpdates['101']).toBeUndefined()
    expect(cardUpdates['102']).toBeGreaterThanOrEqual(2)
    // A report for one room draws that room's card alone.
    cardUpdates = {}
    mockBridge().emit('state-update', { type: 'state_update', data: { entity_id: 'climate.r101', state: 'heat', attributes: {} } })
    await vi.advanceTimersByTimeAsync(1000)
    await flushPromises()
    expect(Object.keys(cardUpdates)).toEqual(['101'])
  })

  it('a patrol whose call fails shows why and leaves nothing unhandled', async () => {
    mockBridge().fail('PatrolRooms', 'closed')
    const w = await mountDashboard()
    await w.get('[data-test="patrol"]').trigger('click')
    await flushPromises()
    ;(document.querySelector('[data-test="patrol-run"]') as HTMLElement).click()
    await flushPromises()
    expect(mockBridge().argsOf('PatrolRooms')).toEqual([[{ checkRunningState: true }]])
    expect(toast.error).toHaveBeenCalledWith('巡逻请求发送失败')
  })

  it('locked operations refuse a card adjustment with a warning', async () => {
    mockBridge().answer('GetAllUISettings', { operationLocked: 'true' })
    const w = await mountDashboard()
    await w.get('[data-room-no="101"] [data-test="temp-up"]').trigger('click')
    await flushPromises()
    expect(toast.warning).toHaveBeenCalledWith('操作已锁定，请先解锁')
    expect(mockBridge().methods()).not.toContain('ControlRoom')
  })

  it.each([
    { answer: { code: 0, msg: '' }, kind: 'success', text: '控制成功' },
    { answer: { code: -2, msg: '房间已禁用' }, kind: 'warning', text: '房间已禁用' },
    { answer: { code: -1, msg: '未连接' }, kind: 'error', text: '控制失败: 未连接' },
  ] as const)('a card adjustment shows what the command answered: $text', async (c) => {
    mockBridge().answer('ControlRoom', c.answer)
    const w = await mountDashboard()
    await w.get('[data-room-no="101"] [data-test="temp-up"]').trigger('click')
    await flushPromises()
    expect(mockBridge().argsOf('ControlRoom')).toHaveLength(1)
    expect(toast[c.kind]).toHaveBeenCalledTimes(1)
    expect(toast[c.kind]).toHaveBeenCalledWith(c.text)
  })
})
