import type { LogEntry } from '@/bridge'

export const LOG_LIMIT = 200

function lower(v: unknown): string {
  return typeof v === 'string' ? v.toLowerCase() : ''
}

// Search (room number or action, case-insensitive) and then the operator, exactly.
export function filterLogs(entries: readonly LogEntry[], search: string, operator: string): LogEntry[] {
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

// A pushed entry goes first; the list keeps the newest LOG_LIMIT.
export function withPushedEntry(entries: readonly LogEntry[], entry: LogEntry): LogEntry[] {
  return [entry, ...entries].slice(0, LOG_LIMIT)
}

export function deviceLabel(deviceType: unknown): string {
  return typeof deviceType === 'string' && deviceType ? deviceType : '空调'
}

export function isLightDevice(deviceType: unknown): boolean {
  return deviceLabel(deviceType) === '灯光'
}
