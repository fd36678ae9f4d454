// The update badge's state and how each answer and event changes it.
import type { Notice } from './notice'

export interface BadgeState {
  status: string
  progress: number
  version: string
  versionCode: number
  downloadUrl: string
  changelog: string
  force: boolean
  fileSize: number
  fileHash: string
  hasNewVersion: boolean
  error: string
}

export function initialBadgeState(): BadgeState {
  return {
    status: 'idle',
    progress: 0,
    version: '',
    versionCode: 0,
    downloadUrl: '',
    changelog: '',
    force: false,
    fileSize: 0,
    fileHash: '',
    hasNewVersion: false,
    error: '',
  }
}

// What the badge draws. A forced offer draws nothing until its download reports.
export type BadgeView = 'hidden' | 'downloading' | 'ready' | 'error' | 'offer'

const STATUS_VIEWS: Record<string, BadgeView> = { downloading: 'downloading', ready: 'ready', error: 'error' }

export function badgeView(s: BadgeState): BadgeView {
  if (s.status === 'idle') return s.hasNewVersion && !s.force ? 'offer' : 'hidden'
  return STATUS_VIEWS[s.status] ?? 'hidden'
}

export function progressText(progress: number): string {
  return `${Math.round(progress)}%`
}

// What the badge says about a push: a notice as the stores answer them.
export type Toast = Notice

function obj(v: unknown): Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {}
}
const text = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined)
const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined)

// The answer of GetUpdateStatus when the badge starts.
export function applyStatusAnswer(s: BadgeState, answer: unknown): void {
  const a = obj(answer)
  s.status = text(a.status) || 'idle'
  s.progress = num(a.progress) ?? 0
  if (text(a.version) !== undefined) s.version = text(a.version)!
  s.error = text(a.error) ?? ''
}

export function applyVersionPush(s: BadgeState, event: unknown): Toast | null {
  const e = obj(event)
  s.version = text(e.version) ?? ''
  s.versionCode = num(e.version_code) ?? 0
  s.downloadUrl = text(e.download_url) ?? ''
  s.changelog = text(e.changelog) ?? ''
  s.force = e.force_update === true
  s.fileSize = num(e.file_size) ?? 0
  s.fileHash = text(e.file_hash) ?? ''
  s.hasNewVersion = true
  return s.force ? null : { kind: 'success', text: `发现新版本 ${s.version}，点击顶部栏下载` }
}

export const READY_TOAST = '下载完成，点击"重启更新"完成安装'

export function applyUpdateStatus(s: BadgeState, event: unknown): Toast | null {
  const e = obj(event)
  s.status = text(e.status) || 'idle'
  s.progress = num(e.progress) ?? 0
  if (text(e.version) !== undefined) s.version = text(e.version)!
  if (s.status === 'ready') return { kind: 'success', text: READY_TOAST }
  if (s.status === 'error') return { kind: 'error', text: `更新失败: ${text(e.error) || '未知错误'}` }
  return null
}

// The version check after the link comes up: once per connection, 1 s later.
export const VERSION_CHECK_DELAY_MS = 1000

export interface VersionCheckGate {
  checked: boolean
}

export function versionCheckStep(gate: VersionCheckGate, connected: boolean): 'schedule' | 'cancel' | 'none' {
  if (!connected) {
    gate.checked = false
    return 'cancel'
  }
  if (gate.checked) return 'none'
  gate.checked = true
  return 'schedule'
}

// The text of a failed StartUpdate or ApplyUpdate answer.
export function failureText(answer: unknown, fallback: string): string | null {
  const a = obj(answer)
  if (a.success === true) return null
  return text(a.msg) || fallback
}
