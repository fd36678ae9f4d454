import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import * as Icons from '@element-plus/icons-vue'
import { EventsOn } from '@/bridge'
import { mockBridge } from '@/bridge/testing/mockBridge'
import { toast } from '@/components/toast'
import UpdateBadge from './UpdateBadge.vue'

function mountBadge(linkUp: boolean, status: unknown = { status: 'idle', progress: 0 }) {
  mockBridge()
    .answer('GetUpdateStatus', status)
    .answer('GetWebsocketStatus', { connected: linkUp, connecting: false, readyState: linkUp ? 1 : -1 })
    .answer('CheckLatestVersion', { success: true })
  return mount(UpdateBadge, { global: { plugins: [ElementPlus], components: Icons } })
}

const checks = () => mockBridge().argsOf('CheckLatestVersion').length

describe('UpdateBadge', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    vi.spyOn(toast, 'success').mockImplementation(() => {})
    vi.spyOn(toast, 'error').mockImplementation(() => {})
  })
  afterEach(() => vi.useRealTimers())

  it('checks the version 1 s after starting on a link that is already up, once per connection', async () => {
    const w = mountBadge(true)
    await flushPromises()
    await vi.advanceTimersByTimeAsync(999)
    expect(checks()).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(checks()).toBe(1)

    mockBridge().emit('websocket-status', { connected: true })
    await vi.advanceTimersByTimeAsync(2000)
    expect(checks()).toBe(1)

    // A disconnection within the second cancels the pending check; the next connection checks.
    mockBridge().emit('websocket-status', { connected: false })
    mockBridge().emit('websocket-status', { connected: true })
    await vi.advanceTimersByTimeAsync(500)
    mockBridge().emit('websocket-status', { connected: false })
    await vi.advanceTimersByTimeAsync(2000)
    expect(checks()).toBe(1)
    mockBridge().emit('websocket-status', { connected: true })
    await vi.advanceTimersByTimeAsync(1000)
    expect(checks()).toBe(2)
    w.unmount()
  })

  it('going away removes only its own subscriptions and its pending check', async () => {
    const other: unknown[] = []
    const off = EventsOn('websocket-status', (ev) => other.push(ev))
    const w = mountBadge(false)
    await flushPromises()
    mockBridge().emit('websocket-status', { connected: true })
    w.unmount()
    await vi.advanceTimersByTimeAsync(2000)
    expect(checks()).toBe(0)

    mockBridge().emit('websocket-status', { connected: false })
    mockBridge().emit('version-push', { version: '1.1.68', version_code: 10168 })
    expect(other).toEqual([{ connected: true }, { connected: false }])
    expect(toast.success).not.toHaveBeenCalled()
    off()
  })

  it('shows a running download at once', async () => {
    const w = mountBadge(false, { status: 'downloading', progress: 41.6, version: '1.1.68' })
    await flushPromises()
    expect(w.get('[data-test="update-badge"]').attributes('data-view')).toBe('downloading')
    expect(w.get('[data-test="update-progress"]').text()).toBe('42%')
    w.unmount()
  })

  it.each([
    [{}, '下载地址为空', 0],
    [{ download_url: 'http://127.0.0.1:9/f.exe' }, '已在下载中', 1],
  ])('starting a download of %j', async (patch, text, starts) => {
    mockBridge().answer('StartUpdate', { success: false, msg: '已在下载中' })
    const w = mountBadge(false)
    await flushPromises()
    mockBridge().emit('version-push', { version: '1.1.68', version_code: 10168, force_update: false, ...patch })
    await flushPromises()
    await w.get('[data-test="update-offer"]').trigger('click')
    await flushPromises()
    expect(toast.error).toHaveBeenCalledWith(text)
    expect(mockBridge().argsOf('StartUpdate')).toHaveLength(starts)
    w.unmount()
  })
})
