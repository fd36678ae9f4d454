import type { AutoBindResult, ImportComputersInput } from '@/bridge'
import { computerNumber } from './computers'

// A computer list file: one computer a line, optionally "name----address".
export function parseComputerList(text: string): ImportComputersInput[] {
  const out: ImportComputersInput[] = []
  for (const line of text.split(/\r?\n/)) {
    if (line.trim() === '') continue
    const pieces = line.split('----')
    const computerName = pieces[0].trim()
    if (computerName === '') continue
    out.push({ computerName, ip: pieces.length > 1 ? pieces[1].trim() : '' })
  }
  return out
}

export interface Candidate {
  computerName: string
  ip: string
  online: boolean
}

export interface KnownEntry {
  computerName: string
  ip?: string
  // The computer's room of the dialog's kind, empty when unbound.
  room: string
}

// The computers bound to the room now: the known ones bound to it and the store's bindings.
export function presentSet(known: KnownEntry[], bindings: Record<string, string>, roomNo: string): Set<string> {
  const set = new Set<string>()
  for (const k of known) if (k.room === roomNo) set.add(k.computerName)
  for (const [name, room] of Object.entries(bindings)) if (room === roomNo) set.add(name)
  return set
}

// Known computers that are free or bound here, then selected ones the list does not know.
export function candidates(
  known: KnownEntry[],
  selected: ReadonlySet<string>,
  roomNo: string,
  isOnline: (name: string) => boolean,
): Candidate[] {
  const out: Candidate[] = []
  const seen = new Set<string>()
  for (const k of known) {
    if (seen.has(k.computerName)) continue
    if (k.room !== '' && k.room !== roomNo && !selected.has(k.computerName)) continue
    seen.add(k.computerName)
    out.push({ computerName: k.computerName, ip: k.ip ?? '', online: isOnline(k.computerName) })
  }
  for (const name of selected) {
    if (seen.has(name)) continue
    seen.add(name)
    out.push({ computerName: name, ip: '', online: isOnline(name) })
  }
  return out
}

// Name (case-insensitive), address or number containing the text.
export function matchesFilter(c: Candidate, text: string): boolean {
  const q = text.trim().toLowerCase()
  if (q === '') return true
  return (
    c.computerName.toLowerCase().includes(q) || c.ip.toLowerCase().includes(q) || computerNumber(c.computerName).includes(q)
  )
}

// The lines of a successful one-click configuration.
export function autoBindLines(r: AutoBindResult): string[] {
  const lines = [`成功绑定 ${r.boundCount} 台机器到 ${r.roomCount} 个房间`]
  const details = Array.isArray(r.details) ? r.details : []
  if (details.length === 0) return lines
  lines.push('')
  for (const d of details.slice(0, 5)) {
    lines.push(`${d.roomName}: ${(Array.isArray(d.machineNos) ? d.machineNos : []).join(', ')}`)
  }
  if (details.length > 5) lines.push(`...及其他 ${details.length - 5} 个房间`)
  return lines
}
