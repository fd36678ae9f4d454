import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import ElementPlus from 'element-plus'
import * as icons from '@element-plus/icons-vue'
import { mockBridge } from '@/bridge/testing/mockBridge'
import { toast } from '@/components/toast'
import BindingDialog from './BindingDialog.vue'

// Mounting with the component library is slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 })

const KINDS = {
  ac: { known: 'GetKnownComputers', field: 'boundRoom', bindings: 'GetComputerNameBindings', bind: 'BindComputerToRoom', unbind: 'UnbindComputer', sync: 'SyncComputerBindings' },
  light: { known: 'GetKnownComputersForLight', field: 'boundLightRoom', bindings: 'GetLightComputerNameBindings', bind: 'BindLightComputerToRoom', unbind: 'UnbindLightComputer', sync: 'SyncLightComputerBindings' },
} as const

const toasts: Record<string, unknown[]> = {}

// Dialogs are teleported to the body; a test that failed half-way must not leave one behind.
afterEach(() => {
  document.body.innerHTML = ''
})

beforeEach(() => {
  setActivePinia(createPinia())
  for (const kind of ['success', 'warning', 'error'] as const) {
    toasts[kind] = []
    vi.spyOn(toast, kind).mockImplementation((m) => void toasts[kind].push(m))
  }
})

// Room R1 holds PC-1; PC-2 is free; PC-3 belongs to another room.
function answer(kind: keyof typeof KINDS): void {
  const k = KINDS[kind]
  mockBridge()
    .answer(k.known, [
      { computerName: 'PC-1', ip: '10.0.0.1', [k.field]: 'R1' },
      { computerName: 'PC-2', ip: '10.0.0.2', [k.field]: '' },
      { computerName: 'PC-3', ip: '10.0.0.3', [k.field]: 'R9' },
    ])
    .answer(k.bindings, {})
    .answer(k.bind, { success: true })
    .answer(k.unbind, { success: true })
    .answer(k.sync, { success: true })
}

async function open(kind: keyof typeof KINDS) {
  const w = mount(BindingDialog, { props: { modelValue: true, kind, roomNo: 'R1' }, global: { plugins: [ElementPlus], components: icons }, attachTo: document.body })
  await flushPromises()
  return w
}

const body = () => document.body
const item = (side: string, name: string) => body().querySelector(`[data-test=${side}] [data-name="${name}"]`) as HTMLElement | null
const click = async (sel: string) => {
  ;(body().querySelector(sel) as HTMLElement).click()
  await flushPromises()
}

describe.each(['ac', 'light'] as const)('binding dialog for %s', (kind) => {
  const k = KINDS[kind]

  it('offers free and own computers, and a save swaps one for the other through that kind', async () => {
    answer(kind)
    const w = await open(kind)
    expect(item('binding-chosen', 'PC-1')).not.toBeNull()
    expect(item('binding-available', 'PC-2')).not.toBeNull()
    expect(body().querySelector('[data-name="PC-3"]')).toBeNull()
    item('binding-available', 'PC-2')!.click()
    await click('[data-test=binding-add]')
    item('binding-chosen', 'PC-1')!.click()
    await click('[data-test=binding-remove]')
    await click('[data-test=binding-save]')
    expect(mockBridge().argsOf(k.unbind)).toEqual([['PC-1']])
    expect(mockBridge().argsOf(k.bind)).toEqual([['PC-2', 'R1']])
    expect(mockBridge().argsOf(k.sync)).toHaveLength(1)
    expect(toasts.success).toEqual(['已绑定 1 台计算机到房间 R1'])
    expect(toasts.warning).toEqual([])
    expect(w.emitted('update:modelValue')).toEqual([[false]])
    w.unmount()
  })

  it.each([
    ['a refused bind shows its error and keeps the dialog open', { success: false, error: '数据库忙' }, { success: true }, 'error', ['保存失败: 数据库忙'], false],
    ['a sync that did not go out warns after the saved message', { success: true }, { success: false, error: '后端服务未连接' }, 'warning', [expect.stringContaining('未同步到服务器')], true],
  ])('%s', async (_n, bindAnswer, syncAnswer, kindOfToast, texts, closed) => {
    answer(kind)
    mockBridge().answer(k.bind, bindAnswer).answer(k.sync, syncAnswer)
    const w = await open(kind)
    item('binding-available', 'PC-2')!.click()
    await click('[data-test=binding-add]')
    await click('[data-test=binding-save]')
    expect(toasts[kindOfToast]).toEqual(texts)
    expect(w.emitted('update:modelValue') !== undefined).toBe(closed)
    if (!closed) expect(mockBridge().argsOf(k.sync)).toEqual([])
    w.unmount()
  })
})
