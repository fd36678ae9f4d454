import { mount, flushPromises } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import * as Icons from '@element-plus/icons-vue'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
vi.setConfig({ testTimeout: 60_000 })
import { mockBridge } from '@/bridge/testing/mockBridge'
import { toast } from '@/components/toast'
import { reported } from '@/lib/reported'
import { roomFromConfig, type RoomView } from '@/lib/rooms'
import RoomGrid from '@/pages/Dashboard/RoomGrid.vue'
import { usePreferencesStore } from '@/stores/preferences'
import { useRoomStore } from '@/stores/room'

let pinia: Pinia

// Changes may hold modes no table knows, as a unit may report them.
function room(change: object = {}): RoomView {
  return { ...roomFromConfig({ roomNo: '101', roomName: '包间101 空调', machines: ['1', '2'] }, 'on'), isOnline: true, ...change } as RoomView
}

const mounted: Array<{ unmount: () => void }> = []

// The card as the dashboard's grid shows it and carries out what it raises.
function mountCard(r: RoomView, props: { engineeringMode?: boolean } = {}) {
  usePreferencesStore().engineeringMode = props.engineeringMode ?? false
  const w = mount(RoomGrid, {
    props: { rooms: [r], countdowns: {}, workingOrder: null },
    global: { plugins: [pinia, ElementPlus], components: Icons as any },
  })
  mounted.push(w)
  return w
}

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  useRoomStore().isBackendConnected = true
  vi.useFakeTimers()
  for (const kind of ['warning', 'error', 'success'] as const) vi.spyOn(toast, kind).mockImplementation(() => {})
  mockBridge().answer('SaveRoomSettingToDB', { success: true })
  mockBridge().answer('SaveRoomSetting', { success: true })
})

afterEach(() => {
  for (const w of mounted.splice(0)) {
    try {
      w.unmount()
    } catch {
      // unmounted by the test
    }
  }
  vi.useRealTimers()
})

const saves = () => mockBridge().argsOf('SaveRoomSettingToDB').map(([p]) => p as Record<string, unknown>)

async function turnOver(w: ReturnType<typeof mountCard>) {
  await w.get('[data-test="settings-button"]').trigger('click')
  await flushPromises()
}

const ruleSwitch = (w: ReturnType<typeof mountCard>, rule: string) => w.get(`[data-test="${rule}"] .el-switch`)

describe('rules side', () => {
  it('saves once 500 ms after the last of two changes', async () => {
    const w = mountCard(room())
    await turnOver(w)
    await ruleSwitch(w, 'rule-remote').trigger('click')
    await vi.advanceTimersByTimeAsync(300)
    await ruleSwitch(w, 'rule-min-online').trigger('click')
    await vi.advanceTimersByTimeAsync(499)
    expect(saves()).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    await flushPromises()
    expect(saves()).toEqual([
      {
        roomNo: '101',
        minOnlineEnabled: 1,
        minOnlineCount: 1,
        disablePeriodEnabled: 0,
        disableStartTime: '',
        disableEndTime: '',
        remoteControlDisabled: 1,
        autoShutdownHours: 0,
        disabled: 0,
      },
    ])
  })

  it('switching on the disable period switches the online minimum off and saves both', async () => {
    useRoomStore().roomSettings['101'] = { minOnlineEnabled: 1, minOnlineCount: 2 } as any
    const w = mountCard(room())
    await turnOver(w)
    await ruleSwitch(w, 'rule-period').trigger('click')
    await vi.advanceTimersByTimeAsync(500)
    await flushPromises()
    expect(saves()).toHaveLength(1)
    expect(saves()[0]).toMatchObject({ minOnlineEnabled: 0, minOnlineCount: 2, disablePeriodEnabled: 1 })
  })

  it('a change still pending when the card goes away is saved, not dropped', async () => {
    const w = mountCard(room())
    await turnOver(w)
    await ruleSwitch(w, 'rule-remote').trigger('click')
    await vi.advanceTimersByTimeAsync(200)
    w.unmount()
    await flushPromises()
    expect(saves()).toHaveLength(1)
    expect(saves()[0]).toMatchObject({ remoteControlDisabled: 1 })
    await vi.advanceTimersByTimeAsync(1000)
    expect(saves()).toHaveLength(1)
  })
})

describe('front side', () => {
  it('an offline card refuses its power switch and disables its controls', async () => {
    const w = mountCard(room({ isOnline: false }))
    expect(w.get('[data-test="room-card"]').classes()).toContain('offline')
    await w.get('[data-test="power-switch"]').trigger('click')
    await flushPromises()
    expect(w.emitted('adjust')).toBeUndefined()
    expect(w.get('[data-test="temp-up"]').attributes('disabled')).toBeDefined()
    expect(w.get('[data-test="mode-menu"]').attributes('disabled')).toBeDefined()
  })

  it('with the link down the switch warns and sends nothing', async () => {
    useRoomStore().isBackendConnected = false
    const w = mountCard(room())
    await w.get('[data-test="power-switch"]').trigger('click')
    await flushPromises()
    expect(toast.warning).toHaveBeenCalledWith('后端服务未连接，请稍候重试')
    expect(w.emitted('adjust')).toBeUndefined()
  })

  it.each([
    ['+ from 25', {}, 'temp-up', [{ roomNo: '101', type: 'temp', value: 26 }]],
    ['+ at the upper bound', { setTemp: 30 }, 'temp-up', undefined],
    ['- in dry mode', { mode: 'dry' }, 'temp-down', undefined],
  ])('%s', async (_, change, button, emitted) => {
    const w = mountCard(room(change))
    await w.get(`[data-test="${button}"]`).trigger('click')
    expect(w.emitted('adjust')?.map(([e]) => e)).toEqual(emitted)
  })

  it('the power switch raises the opposite of what the room shows', async () => {
    const w = mountCard(room({ power: 'off' }))
    await w.get('[data-test="power-switch"]').trigger('click')
    await flushPromises()
    expect(w.emitted('adjust')?.map(([e]) => e)).toEqual([{ roomNo: '101', type: 'power', value: 'on' }])
  })

  it.each([
    ['outside engineering mode a double click opens no field', false, '', null],
    ['Enter stores the trimmed new number', true, ' 111 ', [[{ oldRoomNo: '101', newRoomNo: '111' }]]],
    ['the same number stores nothing', true, '101', []],
  ])('room number: %s', async (_, engineeringMode, typed, calls) => {
    mockBridge().answer('UpdateRoomNo', { success: true })
    const w = mountCard(room(), { engineeringMode })
    await w.get('[data-test="room-no"]').trigger('dblclick')
    await flushPromises()
    const input = w.find('[data-test="room-no-input"]')
    expect(input.exists()).toBe(calls !== null)
    if (calls === null) return
    await input.setValue(typed)
    await input.trigger('keydown.enter')
    await flushPromises()
    expect(mockBridge().argsOf('UpdateRoomNo')).toEqual(calls)
    expect(w.find('[data-test="room-no-input"]').exists()).toBe(false)
  })

  it('shows the unit name and follows later changes of the room', async () => {
    const r = room()
    const w = mountCard(r)
    expect(w.get('[data-test="unit-name"]').text()).toBe('包间101')
    await w.setProps({ rooms: [{ ...r, mode: 'dry', setTemp: 22 }] })
    await flushPromises()
    expect(w.get('[data-test="temp-figure"]').text()).toContain('除湿')
    await w.setProps({ rooms: [{ ...r, mode: reported(''), setTemp: 22 }] })
    await flushPromises()
    expect(w.get('[data-test="mode-menu"]').text()).toBe('模式: 除湿')
  })
})
