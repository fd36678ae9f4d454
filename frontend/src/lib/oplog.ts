import type { LogEntry } from '@/bridge'

export const LOG_LIMIT = 200

function lower(v: unknown): string {
  return typeof v === 'string' ? v.toLowerCase() : ''
}

// Search (room number or action, case-insensitive) and then the operator, exactly.
export function filterLogs<E extends LogEntry>(entries: readonly E[], search: string, operator: string): E[] {
  const q = search.toLowerCase()
  return entries.filter((e) => {
    if (q && !lower(e.roomNo).includes(q) && !lower(e.action).includes(q)) return false
    return !operator || e.operator === operator
  })
}

// Distinct non-empty operators in the order they first occur.
export function operatorsOf(entries: readonly LogEntry[]): string[] {
  const seen = new Set<string>()
  for (const e of entries) if (typeof e.operator === 'string' && e.operator) seen.add(e.operator)
  return [...seen]
}

// An entry as the page shows it: the row's key stays with the entry while newer ones push it down.
export interface KeyedLogEntry extends LogEntry {
  key: number
}

const text = (v: unknown): v is string => typeof v === 'string'

// An operation-log entry read from the program, or null for anything that is not one.
export function readLogEntry(v: unknown): LogEntry | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null
  const e = v as Record<string, unknown>
  if (!text(e.time) || !text(e.roomNo) || !text(e.operator) || !text(e.action)) return null
  if (e.deviceType !== undefined && !text(e.deviceType)) return null
  return { time: e.time, deviceType: e.deviceType ?? '', roomNo: e.roomNo, operator: e.operator, action: e.action }
}

// The newest LOG_LIMIT entries, newest first. A pushed entry costs the same however many came
// before it.
export class LogBook {
  private entries: KeyedLogEntry[] = []
  private nextKey = 1

  private keyed(e: LogEntry): KeyedLogEntry {
    return { ...e, key: this.nextKey++ }
  }

  // A loaded list; what is not an entry is skipped.
  replace(list: unknown): void {
    const read = Array.isArray(list) ? list.map(readLogEntry).filter((e): e is LogEntry => e !== null) : []
    this.entries = read.slice(0, LOG_LIMIT).map((e) => this.keyed(e))
  }

  // Answers whether it was an entry.
  push(raw: unknown): boolean {
    const e = readLogEntry(raw)
    if (!e) return false
    this.entries.unshift(this.keyed(e))
    if (this.entries.length > LOG_LIMIT) this.entries.length = LOG_LIMIT
    return true
  }

  clear(): void {
    this.entries = []
  }

  // A copy, so a view holding the last one sees the change.
  snapshot(): KeyedLogEntry[] {
    return this.entries.slice()
  }
}

export function deviceLabel(deviceType: unknown): string {
  return typeof deviceType === 'string' && deviceType ? deviceType : '空调'
}

export function isLightDevice(deviceType: unknown): boolean {
  return deviceLabel(deviceType) === '灯光'
}

// The rows a list of fixed-height rows draws: those in view and a few on either side. An unknown
// height (nothing laid out yet) draws them all.
export function rowsInView(count: number, scrollTop: number, viewHeight: number, rowHeight: number, spare = 8): { start: number; end: number } {
  if (!(viewHeight > 0) || !(rowHeight > 0)) return { start: 0, end: count }
  const first = Math.floor(Math.max(0, scrollTop) / rowHeight)
  const start = Math.max(0, Math.min(count, first - spare))
  const end = Math.min(count, first + Math.ceil(viewHeight / rowHeight) + 1 + spare)
  return { start, end: Math.max(start, end) }
}
