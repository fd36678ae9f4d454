import { describe, expect, it } from 'vitest'
import {
  READY_TOAST,
  applyStatusAnswer,
  applyUpdateStatus,
  applyVersionPush,
  badgeView,
  failureText,
  initialBadgeState,
  progressText,
  versionCheckStep,
  type BadgeState,
} from './updateBadge'

const offer = {
  version: '1.1.68',
  version_code: 10168,
  download_url: 'http://127.0.0.1:1/f.exe',
  changelog: '修复',
  force_update: false,
  file_size: 10,
  file_hash: 'ab',
  current_version: '1.1.67',
}

function state(patch: Partial<BadgeState>): BadgeState {
  return { ...initialBadgeState(), ...patch }
}

describe('badgeView', () => {
  it.each([
    [{}, 'hidden'],
    [{ hasNewVersion: true }, 'offer'],
    [{ hasNewVersion: true, force: true }, 'hidden'],
    [{ status: 'downloading' }, 'downloading'],
    [{ status: 'downloading', hasNewVersion: true }, 'downloading'],
    [{ status: 'ready', force: true }, 'ready'],
    [{ status: 'error' }, 'error'],
    [{ status: 'something-new' }, 'hidden'],
  ] as [Partial<BadgeState>, string][])('%j → %s', (patch, view) => {
    expect(badgeView(state(patch))).toBe(view)
  })
})

describe('events and answers', () => {
  it('a version push keeps the offer and toasts unless forced', () => {
    const s = initialBadgeState()
    expect(applyVersionPush(s, offer)).toEqual({ kind: 'success', text: '发现新版本 1.1.68，点击顶部栏下载' })
    expect(s).toMatchObject({ version: '1.1.68', versionCode: 10168, downloadUrl: offer.download_url, fileSize: 10, fileHash: 'ab', hasNewVersion: true, force: false })
    expect(applyVersionPush(initialBadgeState(), { ...offer, force_update: true })).toBeNull()
  })

  it.each([
    [{ status: 'downloading', progress: 42.4 }, 'downloading', 42.4, null],
    [{ status: 'ready', progress: 100 }, 'ready', 100, { kind: 'success', text: READY_TOAST }],
    [{ status: 'error', progress: 12 }, 'error', 12, { kind: 'error', text: '更新失败: 未知错误' }],
    [{ status: 'error', error: 'HTTP 404' }, 'error', 0, { kind: 'error', text: '更新失败: HTTP 404' }],
    [{}, 'idle', 0, null],
    [{ status: 3, progress: 'x' }, 'idle', 0, null],
  ])('update-status %j', (ev, status, progress, toast) => {
    const s = state({ version: '1.1.68' })
    expect(applyUpdateStatus(s, ev)).toEqual(toast)
    expect(s.status).toBe(status)
    expect(s.progress).toBe(progress)
    expect(s.version).toBe('1.1.68')
  })

  it('the status answer at start, also a running download', () => {
    const s = initialBadgeState()
    applyStatusAnswer(s, { status: 'downloading', progress: 37, version: '1.1.68', error: '' })
    expect(badgeView(s)).toBe('downloading')
    expect(progressText(s.progress)).toBe('37%')
    applyStatusAnswer(s, null)
    expect(s).toMatchObject({ status: 'idle', progress: 0, version: '1.1.68', error: '' })
  })

  it.each([
    [{ success: true }, null],
    [{ success: false, msg: '已在下载中' }, '已在下载中'],
    [{ success: false }, '启动更新失败'],
    [null, '启动更新失败'],
  ])('failure text of %j', (answer, expected) => {
    expect(failureText(answer, '启动更新失败')).toBe(expected)
  })

  it('progress is rounded', () => {
    expect(progressText(99.5)).toBe('100%')
    expect(progressText(0.4)).toBe('0%')
  })
})

describe('versionCheckStep', () => {
  it('one check per connection; a disconnection allows the next and cancels a pending one', () => {
    const gate = { checked: false }
    const steps = [true, true, false, false, true, true].map((c) => versionCheckStep(gate, c))
    expect(steps).toEqual(['schedule', 'none', 'cancel', 'cancel', 'schedule', 'none'])
  })
})
