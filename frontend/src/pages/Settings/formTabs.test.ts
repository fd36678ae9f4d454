// The two form tabs inside a stand-in frame: when edits count as unsaved, what a push or a reset
// does to the form, and what a refused save leaves behind.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, provide } from 'vue'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import ElementPlus from 'element-plus'
import { mockBridge } from '@/bridge/testing/mockBridge'
import { toast } from '@/components/toast'
import { useRoomStore } from '@/stores/room'
import AcSettings from './AcSettings.vue'
import LightSettings from './LightSettings.vue'
import { REGISTER_RESET, REGISTER_SAVE, SET_DIRTY, type TabHandler } from './frame'

// Mounting the component library in jsdom is slow on a busy machine.
vi.setConfig({ testTimeout: 60_000 })

interface Frame {
  dirty: Record<string, boolean>
  save: Map<string, TabHandler>
  reset: Map<string, TabHandler>
}

function mountTab(tab: object): { wrapper: VueWrapper; frame: Frame } {
  const frame: Frame = { dirty: {}, save: new Map(), reset: new Map() }
  const Host = defineComponent({
    setup() {
      provide(REGISTER_SAVE, (name: string, fn: TabHandler) => (frame.save.set(name, fn), () => frame.save.delete(name)))
      provide(REGISTER_RESET, (name: string, fn: TabHandler) => (frame.reset.set(name, fn), () => frame.reset.delete(name)))
      provide(SET_DIRTY, (name: string, flag: boolean) => (frame.dirty[name] = flag))
      return () => h(tab)
    },
  })
  const wrapper = mount(Host, { global: { plugins: [ElementPlus] } })
  return { wrapper, frame }
}

// What the room store's init asks for, with the stored AC settings.
function answerInit(acSettings: Record<string, unknown> | null): void {
  const m = mockBridge()
  m.answer('GetAllUISettings', {})
  m.answer('GetAllRoomSettingsFromDB', {})
  m.answer('GetComputerNameBindings', {})
  m.answer('GetLightComputerNameBindings', {})
  m.answer('GetConfig', { rooms: [], clientDisplayText: '欢迎', acSettings })
  m.answer('GetRoomGroups', [])
  m.answer('GetIPScannerStatus', { running: false })
  m.answer('GetRoomOrder', [])
  m.answer('GetWebsocketStatus', { connected: true })
  m.answer('GetOnlineClients', [])
  m.answer('GetDevices', [])
  m.answer('RequestDevices', { success: true })
}

// Its dirty flag clears once the form has settled, a timer turn later.
function runReset(frame: Frame, tab: string): Promise<void> {
  const done = Promise.resolve(frame.reset.get(tab)!())
  return settle().then(() => done)
}

async function settle(ms = 0): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms)
  await flushPromises()
  await nextTick()
}

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers()
  vi.spyOn(toast, 'success').mockImplementation(() => {})
  vi.spyOn(toast, 'error').mockImplementation(() => {})
})

afterEach(() => {
  vi.useRealTimers()
})

describe('air-conditioning tab', () => {
  it('fills from the stored settings, counting edits only after 100 ms', async () => {
    answerInit({ clientMinTemp: 0, clientMaxTemp: 28, patrolInterval: 0, autoShutdownEnabled: 1 })
    const { wrapper, frame } = mountTab(AcSettings)
    await settle()
    const vm = wrapper.findComponent(AcSettings).vm as any
    expect(vm.form).toMatchObject({ clientMinTemp: 18, clientMaxTemp: 28, patrolInterval: 15, autoShutdownEnabled: true })
    vm.form.autoAcTemp = 26
    await settle()
    expect(frame.dirty['1']).not.toBe(true)

    await settle(100)
    vm.form.autoAcTemp = 27
    await settle()
    expect(frame.dirty['1']).toBe(true)

    // The reset goes back to the loaded values.
    await runReset(frame, '1')
    expect(vm.form.autoAcTemp).toBe(25)
    expect(frame.dirty['1']).toBe(false)
  })

  it('a configuration push refills an untouched form and becomes the reset point', async () => {
    answerInit({ clientMinTemp: 18, clientMaxTemp: 30 })
    const { wrapper, frame } = mountTab(AcSettings)
    await settle(200)
    const vm = wrapper.findComponent(AcSettings).vm as any

    mockBridge().answer('GetConfig', { rooms: [], acSettings: { clientMinTemp: 20, clientMaxTemp: 26, heatModeDisabled: 1 } })
    mockBridge().emit('server-config-updated', { type: 'config', data: {} })
    await settle()
    expect(vm.form).toMatchObject({ clientMinTemp: 20, clientMaxTemp: 26, heatModeDisabled: true })
    expect(frame.dirty['1']).toBeFalsy()

    vm.form.clientMinTemp = 22
    await settle()
    await runReset(frame, '1')
    expect(vm.form.clientMinTemp).toBe(20)
  })

  it('a push over unsaved edits keeps them, stays dirty and becomes what a reset puts back', async () => {
    answerInit({ clientMinTemp: 18, clientMaxTemp: 30 })
    const { wrapper, frame } = mountTab(AcSettings)
    await settle(200)
    const vm = wrapper.findComponent(AcSettings).vm as any
    vm.form.clientMaxTemp = 29
    await settle()
    expect(frame.dirty['1']).toBe(true)

    mockBridge().answer('GetConfig', { rooms: [], acSettings: { clientMinTemp: 20, clientMaxTemp: 26, heatModeDisabled: 1 } })
    mockBridge().emit('server-config-updated', { type: 'config', data: {} })
    await settle()
    expect(vm.form).toMatchObject({ clientMinTemp: 18, clientMaxTemp: 29, heatModeDisabled: false })
    expect(frame.dirty['1']).toBe(true)

    await runReset(frame, '1')
    expect(vm.form).toMatchObject({ clientMinTemp: 20, clientMaxTemp: 26, heatModeDisabled: true })
    expect(frame.dirty['1']).toBe(false)
  })

  it('a refused save fails with the program text and changes nothing', async () => {
    answerInit({ clientMinTemp: 18, clientMaxTemp: 30 })
    const { frame } = mountTab(AcSettings)
    await settle(200)
    mockBridge().answer('SaveAcSettings', { success: false, error: '后端服务未连接' })
    await expect(frame.save.get('1')!()).rejects.toThrow('后端服务未连接')
    expect(toast.success).not.toHaveBeenCalled()
    expect(useRoomStore().config.acSettings).toEqual({ clientMinTemp: 18, clientMaxTemp: 30 })

    mockBridge().answer('SaveAcSettings', { success: true })
    await frame.save.get('1')!()
    expect(toast.success).toHaveBeenCalledWith('空调设置保存成功')
    expect(useRoomStore().config.acSettings).toMatchObject({ patrolCheckRunningState: 1, clientDisplayText: '欢迎' })
  })

  it('a refused range shows its text and sends nothing', async () => {
    answerInit({ clientMinTemp: 20, clientMaxTemp: 20 })
    const { frame } = mountTab(AcSettings)
    await settle(200)
    await expect(frame.save.get('1')!()).rejects.toThrow()
    expect(toast.error).toHaveBeenCalledWith('最低温度必须小于最高温度')
    expect(mockBridge().argsOf('SaveAcSettings')).toEqual([])
  })
})

describe('light tab', () => {
  it('a snake_case push fills the form without marking it, and the save sends it back', async () => {
    mockBridge().answer('GetLightSettings', { success: true })
    const { wrapper, frame } = mountTab(LightSettings)
    await settle(200)
    const vm = wrapper.findComponent(LightSettings).vm as any

    mockBridge().emit('light-settings-updated', {
      enabled: 1,
      auto_on_when_boot: 0,
      off_delay_minutes: 30,
      patrol_enabled: true,
      switch_names: { col2: { left: '顶灯', right: '门牌' } },
      col3: { visibleSwitches: ['left'] },
      _enabledChanged: true,
    })
    await settle()
    expect(vm.form).toMatchObject({ enabled: true, autoOnWhenBoot: false, offDelayMinutes: 30, patrolEnabled: true })
    expect(vm.form.col3.visibleSwitches).toEqual(['left'])
    expect(vm.form.switchNames.col2.left).toBe('顶灯')
    expect(frame.dirty['2']).toBe(false)

    vm.form.patrolInterval = 20
    await settle()
    expect(frame.dirty['2']).toBe(true)

    mockBridge().answer('SaveLightSettings', { success: false })
    await expect(frame.save.get('2')!()).rejects.toThrow('未知错误')
    mockBridge().answer('SaveLightSettings', { success: true })
    await frame.save.get('2')!()
    const sent = mockBridge().argsOf('SaveLightSettings').at(-1)![0] as any
    expect(sent).toMatchObject({ enabled: 1, autoOnWhenBoot: 0, patrolEnabled: 1, offDelayMinutes: 30, patrolInterval: 20 })
    expect(sent.switchNames.col2.left).toBe('顶灯')
    expect(sent).not.toHaveProperty('_enabledChanged')
    expect(toast.success).toHaveBeenCalledWith('灯光设置保存成功')
  })

  it('saves trimmed switch names and refuses one too long; a cleared interval saves and shows 15', async () => {
    mockBridge().answer('GetLightSettings', { success: true })
    mockBridge().answer('SaveLightSettings', { success: true })
    const { wrapper, frame } = mountTab(LightSettings)
    await settle(200)
    const vm = wrapper.findComponent(LightSettings).vm as any

    vm.form.switchNames.col1.single = '灯'.repeat(11)
    await expect(frame.save.get('2')!()).rejects.toThrow()
    expect(toast.error).toHaveBeenCalledWith('开关名称最多10个字符')
    expect(mockBridge().argsOf('SaveLightSettings')).toEqual([])

    vm.form.switchNames.col1.single = '  吊灯  '
    vm.form.patrolInterval = null
    await frame.save.get('2')!()
    const sent = mockBridge().argsOf('SaveLightSettings').at(-1)![0] as any
    expect([sent.switchNames.col1.single, sent.patrolInterval]).toEqual(['吊灯', 15])
    expect([vm.form.switchNames.col1.single, vm.form.patrolInterval]).toEqual(['吊灯', 15])
  })

  it('a push over unsaved edits keeps them and becomes what a reset puts back', async () => {
    mockBridge().answer('GetLightSettings', { success: true })
    const { wrapper, frame } = mountTab(LightSettings)
    await settle(200)
    const vm = wrapper.findComponent(LightSettings).vm as any
    vm.form.switchNames.col2.left = '顶灯'
    await settle()
    expect(frame.dirty['2']).toBe(true)

    mockBridge().emit('light-settings-updated', { enabled: 1, switchNames: { col2: { left: '照明灯', right: '门牌' } } })
    await settle()
    expect([vm.form.enabled, vm.form.switchNames.col2.left]).toEqual([false, '顶灯'])
    expect(frame.dirty['2']).toBe(true)

    await runReset(frame, '2')
    expect([vm.form.enabled, vm.form.switchNames.col2.left]).toEqual([true, '照明灯'])
  })

  it('removes its subscription and handlers when it goes away', async () => {
    mockBridge().answer('GetLightSettings', { success: true })
    const { wrapper, frame } = mountTab(LightSettings)
    await settle(200)
    const vm = wrapper.findComponent(LightSettings).vm as any
    const form = vm.form
    wrapper.unmount()
    expect(frame.save.size + frame.reset.size).toBe(0)
    mockBridge().emit('light-settings-updated', { enabled: 1 })
    await settle()
    expect(form.enabled).toBe(false)
  })
})
