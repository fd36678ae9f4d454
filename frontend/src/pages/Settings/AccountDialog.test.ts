import { beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import { mockBridge } from '@/bridge/testing/mockBridge'
import { toast } from '@/components/toast'
import AccountDialog from './AccountDialog.vue'

vi.setConfig({ testTimeout: 60_000 })

const account = { id: 'a1', username: 'front', displayName: '前台', enabled: true }

async function openDialog() {
  const reloadChoices = vi.fn(async () => {})
  const wrapper = mount(AccountDialog, {
    props: {
      modelValue: false,
      mode: 'edit',
      account,
      acRoomChoices: ['101', '102'],
      lightRoomChoices: ['L1'],
      acGroupChoices: [],
      lightGroupChoices: [],
      reloadChoices,
    },
    global: { plugins: [ElementPlus] },
    attachTo: document.body,
  })
  await wrapper.setProps({ modelValue: true })
  await flushPromises()
  await nextTick()
  return { wrapper, vm: wrapper.vm as any, reloadChoices }
}

beforeEach(() => {
  vi.spyOn(toast, 'success').mockImplementation(() => {})
  vi.spyOn(toast, 'error').mockImplementation(() => {})
})

describe('the edit dialog', () => {
  it('opens with the stored permissions, missing lists empty', async () => {
    mockBridge().answer('GetSubControlAccount', { success: true, account, permissions: { acRooms: ['101'], lightGroups: ['g1'] } })
    const { vm, reloadChoices } = await openDialog()
    expect(reloadChoices).toHaveBeenCalled()
    expect(vm.form).toMatchObject({ id: 'a1', displayName: '前台', acRooms: ['101'], lightRooms: [], acGroups: [], lightGroups: ['g1'] })
  })

  it.each([
    [
      'a refused update stops before the permissions',
      { success: false, error: '账户不存在' },
      { success: true },
      '更新失败: 账户不存在',
      0,
    ],
    ['a refused permission change', { success: true }, { success: false }, '权限更新失败: 未知错误', 1],
  ])('%s', async (_name, updated, permitted, text, permissionCalls) => {
    mockBridge().answer('GetSubControlAccount', { success: false, error: '账户不存在' })
    mockBridge().answer('UpdateSubControlAccount', updated)
    mockBridge().answer('SetSubControlAccountPermissions', permitted)
    const { wrapper, vm } = await openDialog()
    await vm.save()
    expect(toast.error).toHaveBeenCalledWith(text)
    expect(toast.success).not.toHaveBeenCalled()
    expect(mockBridge().argsOf('SetSubControlAccountPermissions')).toHaveLength(permissionCalls)
    expect(wrapper.emitted('saved')).toBeUndefined()
    expect(wrapper.emitted('update:modelValue')).toBeUndefined()
  })

  it('saves the name, the flag and the four lists, then closes', async () => {
    mockBridge().answer('GetSubControlAccount', { success: true, account, permissions: {} })
    mockBridge().answer('UpdateSubControlAccount', { success: true })
    mockBridge().answer('SetSubControlAccountPermissions', { success: true })
    const { wrapper, vm } = await openDialog()
    vm.form.enabled = false
    vm.form.acRooms = ['102']
    await vm.save()
    expect(mockBridge().argsOf('UpdateSubControlAccount')).toEqual([[{ id: 'a1', displayName: '前台', enabled: false }]])
    expect(mockBridge().argsOf('SetSubControlAccountPermissions')).toEqual([
      [{ accountId: 'a1', acRooms: ['102'], lightRooms: [], acGroups: [], lightGroups: [] }],
    ])
    expect(toast.success).toHaveBeenCalledWith('账户更新成功')
    expect(wrapper.emitted('saved')).toHaveLength(1)
    expect(wrapper.emitted('update:modelValue')?.at(-1)).toEqual([false])
  })
})

describe('the add dialog', () => {
  async function openAdd() {
    const wrapper = mount(AccountDialog, {
      props: { modelValue: false, mode: 'add' },
      global: { plugins: [ElementPlus] },
      attachTo: document.body,
    })
    await wrapper.setProps({ modelValue: true })
    await flushPromises()
    const vm = wrapper.vm as any
    Object.assign(vm.form, { username: 'front', password: 'front-pass', displayName: '前台' })
    return { wrapper, vm }
  }

  it.each([
    ['an accepted account closes and reports', { success: true }, '账户创建成功', null],
    ['a refusal keeps the dialog open with its text', { success: false, error: '用户名已存在' }, null, '创建失败: 用户名已存在'],
  ])('%s', async (_name, answer, success, error) => {
    mockBridge().answer('CreateSubControlAccount', answer)
    const { wrapper, vm } = await openAdd()
    await vm.save()
    // Only the login and the name go out: nothing of the edit form.
    expect(mockBridge().argsOf('CreateSubControlAccount')).toEqual([[{ username: 'front', password: 'front-pass', displayName: '前台' }]])
    expect(mockBridge().argsOf('UpdateSubControlAccount')).toHaveLength(0)
    if (success) expect(toast.success).toHaveBeenCalledWith(success)
    else expect(toast.success).not.toHaveBeenCalled()
    if (error) expect(toast.error).toHaveBeenCalledWith(error)
    expect(wrapper.emitted('saved')?.length ?? 0).toBe(success ? 1 : 0)
    expect(wrapper.emitted('update:modelValue')?.at(-1)).toEqual(success ? [false] : undefined)
  })

  it.each([
    ['blanks around the names go', { username: '  front ', displayName: ' 前台 ' }, { username: 'front', displayName: '前台' }, null],
    ['three blanks are no user name', { username: '   ' }, null, '请输入用户名'],
    ['a display name past 32 characters', { displayName: '前'.repeat(33) }, null, '显示名称最多32个字符'],
  ])('%s', async (_name, typed, sent, rule) => {
    mockBridge().answer('CreateSubControlAccount', { success: true })
    const { vm } = await openAdd()
    Object.assign(vm.form, typed)
    await vm.save()
    await flushPromises()
    if (sent) {
      expect(mockBridge().argsOf('CreateSubControlAccount')).toEqual([[{ password: 'front-pass', ...sent }]])
    } else {
      expect(mockBridge().argsOf('CreateSubControlAccount')).toEqual([])
      expect(toast.error).toHaveBeenCalledWith(rule)
    }
  })

  it('opens empty again after a creation', async () => {
    mockBridge().answer('CreateSubControlAccount', { success: true })
    const { wrapper, vm } = await openAdd()
    await vm.save()
    await wrapper.setProps({ modelValue: false })
    await wrapper.setProps({ modelValue: true })
    await flushPromises()
    expect(vm.form).toMatchObject({ username: '', password: '', displayName: '' })
  })
})
