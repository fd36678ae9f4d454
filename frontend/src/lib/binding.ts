// The binding dialog's lists: which computers a room holds, which it may take, and what a save
// has to change. Works for both kinds through the name of the known computer's room field.
import type { AutoBindResult, KnownComputer } from '@/bridge'
import { computerNumber } from './lights'

export type BoundField = 'boundRoom' | 'boundLightRoom'

export interface Candidate {
  computerName: string
  ip: string
}

// The known computers bound to the room, with the store's bindings to it.
export function boundSet(
  known: readonly KnownComputer[],
  field: BoundField,
  storeBindings: Readonly<Record<string, string>>,
  roomNo: string,
): string[] {
  const out = new Set<string>()
  for (const k of known) if (k[field] === roomNo) out.add(k.computerName)
  for (const [name, room] of Object.entries(storeBindings)) if (room === roomNo) out.add(name)
  return [...out]
}

// Known computers free or bound here, then chosen names the known list lacks (no address).
export function candidates(
  known: readonly KnownComputer[],
  field: BoundField,
  chosen: readonly string[],
  roomNo: string,
): Candidate[] {
  const out: Candidate[] = []
  const names = new Set<string>()
  for (const k of known) {
    const room = typeof k[field] === 'string' ? (k[field] as string) : ''
    if (room && room !== roomNo) continue
    if (names.has(k.computerName)) continue
    names.add(k.computerName)
    out.push({ computerName: k.computerName, ip: typeof k.ip === 'string' ? k.ip : '' })
  }
  for (const name of chosen) {
    if (names.has(name)) continue
    names.add(name)
    out.push({ computerName: name, ip: '' })
  }
  return out
}

export function matchesSearch(c: Candidate, search: string): boolean {
  const q = search.trim().toLowerCase()
  if (!q) return true
  return c.computerName.toLowerCase().includes(q) || c.ip.includes(q) || computerNumber(c.computerName).includes(q)
}

export function savePlan(present: readonly string[], chosen: readonly string[]): { unbind: string[]; bind: string[] } {
  const now = new Set(chosen)
  const before = new Set(present)
  return { unbind: present.filter((n) => !now.has(n)), bind: chosen.filter((n) => !before.has(n)) }
}

export interface Report {
  kind: 'success' | 'warning' | 'error'
  lines: string[]
}

// What "一键配置" reports, line by line; `deviceWord` names what the rooms' names come from.
export function autoBindReport(r: AutoBindResult | null | undefined, deviceWord: string): Report {
  if (!r?.success) return { kind: 'error', lines: ['一键配置失败: ' + (r?.error ?? '')] }
  if (!(r.boundCount > 0)) return { kind: 'warning', lines: ['没有匹配到任何机器', `请检查${deviceWord}名称是否包含数字范围`] }
  const lines = [`成功绑定 ${r.boundCount} 台机器到 ${r.roomCount} 个房间`]
  const details = Array.isArray(r.details) ? r.details : []
  if (details.length > 0) {
    lines.push('')
    for (const d of details.slice(0, 5)) lines.push(`${d.roomName}: ${(d.machineNos ?? []).join(', ')}`)
    if (details.length > 5) lines.push(`...及其他 ${details.length - 5} 个房间`)
  }
  return { kind: 'success', lines }
}
