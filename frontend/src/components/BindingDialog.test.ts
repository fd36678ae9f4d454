import { mount, flushPromises } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { mockBridge } from '@/bridge/testing/mockBridge'
import { toast } from '@/components/toast'
import { usePresenceStore } from '@/stores/presence'
import BindingDialog from './BindingDialog.vue'

let pinia: Pinia

const KNOWN = [
  { computerName: 'PC-001', ip: '127.0.0.1', boundRoom: '101' },
  { computerName: 'PC-002', ip: '127.0.0.2', boundRoom: '' },
]

async function openDialog() {
  const w = mount(BindingDialog, {
    props: { modelValue: true, kind: 'ac', roomNo: '101' },
    global: { plugins: [pinia, ElementPlus] },
    attachTo: document.body,
  })
  await flushPromises()
  return w
}

// Moves PC-002 to the bound list and PC-001 out of it, then saves.
async function swapAndSave() {
  const item = (name: string) => document.querySelector(`[data-computer="${name}"]`) as HTMLElement
  item('PC-002').click()
  await flushPromises()
  ;(document.querySelector('[data-test="binding-add"]') as HTMLElement).click()
  await flushPromises()
  item('PC-001').click()
  await flushPromises()
  ;(document.querySelector('[data-test="binding-remove"]') as HTMLElement).click()
  await flushPromises()
  ;(document.querySelector('[data-test="binding-save"]') as HTMLElement).click()
  await flushPromises()
}

beforeEach(() => {
  document.body.innerHTML = ''
  pinia = createPinia()
  setActivePinia(pinia)
  usePresenceStore().computerBindings = { 'PC-001': '101' }
  for (const kind of ['warning', 'error', 'success'] as const) vi.spyOn(toast, kind).mockImplementation(() => {})
  mockBridge().answer('GetKnownComputers', KNOWN)
  mockBridge().answer('GetComputerNameBindings', { 'PC-002': '101' })
  mockBridge().answer('UnbindComputer', { success: true })
  mockBridge().answer('BindComputerToRoom', { success: true })
  mockBridge().answer('SyncComputerBindings', { success: true })
})

describe('saving the bindings', () => {
  it('unbinds, binds, refreshes, syncs and closes', async () => {
    const w = await openDialog()
    await swapAndSave()
    expect(mockBridge().argsOf('UnbindComputer')).toEqual([['PC-001']])
    expect(mockBridge().argsOf('BindComputerToRoom')).toEqual([['PC-002', '101']])
    expect(mockBridge().methods()).toContain('SyncComputerBindings')
    expect(toast.success).toHaveBeenCalledWith('已绑定 1 台计算机到房间 101')
    expect(toast.warning).not.toHaveBeenCalled()
    expect(w.emitted('update:modelValue')).toEqual([[false]])
  })

  it.each([
    ['UnbindComputer', { success: false, error: 'database is locked' }],
    ['BindComputerToRoom', { success: false, error: 'database is locked' }],
  ])('a refused %s shows the failure and keeps the dialog open', async (method, answer) => {
    mockBridge().answer(method, answer)
    const w = await openDialog()
    await swapAndSave()
    expect(toast.error).toHaveBeenCalledWith('保存失败')
    expect(toast.success).not.toHaveBeenCalled()
    expect(mockBridge().methods()).not.toContain('SyncComputerBindings')
    expect(w.emitted('update:modelValue')).toBeUndefined()
  })

  it('a sync that did not go out warns that the server does not have the bindings', async () => {
    mockBridge().answer('SyncComputerBindings', { success: false, error: '后端服务未连接' })
    await openDialog()
    await swapAndSave()
    expect(toast.success).toHaveBeenCalledWith('已绑定 1 台计算机到房间 101')
    expect(toast.warning).toHaveBeenCalledWith(expect.stringContaining('绑定未同步到服务器（后端服务未连接）'))
  })
})
