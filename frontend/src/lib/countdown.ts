import type { RoomShutdownCountdown, RoomTimedShutdownCountdown } from '@/bridge'

// A room's pending shutdown as the dashboard hands it to the card: "timed" for the running-hours
// limit, "offline" for an idle shutdown.
export interface ShutdownCountdown {
  seconds: number
  totalSeconds: number
  type: 'timed' | 'offline'
}

export type CountdownMap = Record<string, ShutdownCountdown>

function wholeSeconds(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? Math.trunc(v) : 0
}

// Timed countdowns first; an idle shutdown with time left then takes the room's place.
export function buildCountdownMap(timed: unknown, idle: unknown): CountdownMap {
  const map: CountdownMap = {}
  for (const e of Array.isArray(timed) ? (timed as RoomTimedShutdownCountdown[]) : []) {
    if (!e || typeof e.roomNo !== 'string') continue
    map[e.roomNo] = { seconds: wholeSeconds(e.remainingSeconds), totalSeconds: wholeSeconds(e.totalSeconds), type: 'timed' }
  }
  for (const e of Array.isArray(idle) ? (idle as RoomShutdownCountdown[]) : []) {
    if (!e || typeof e.roomNo !== 'string') continue
    const seconds = wholeSeconds(e.remainingSeconds)
    if (seconds > 0) map[e.roomNo] = { seconds, totalSeconds: 0, type: 'offline' }
  }
  return map
}

const sameCountdown = (a: ShutdownCountdown, b: ShutdownCountdown) =>
  a.seconds === b.seconds && a.totalSeconds === b.totalSeconds && a.type === b.type

// The new map with every unchanged entry kept as the object it was, or the previous map itself
// when nothing changed: a card is drawn again only when its own countdown moved.
export function keepUnchanged(previous: CountdownMap, next: CountdownMap): CountdownMap {
  let changed = Object.keys(previous).length !== Object.keys(next).length
  const out: CountdownMap = {}
  for (const [roomNo, c] of Object.entries(next)) {
    const old = previous[roomNo]
    if (old && sameCountdown(old, c)) out[roomNo] = old
    else {
      out[roomNo] = c
      changed = true
    }
  }
  return changed ? out : previous
}

// The card's tooltip; null when there is nothing to show.
export function countdownText(c: ShutdownCountdown | null | undefined): string | null {
  if (!c || !(c.seconds > 0)) return null
  const s = Math.floor(c.seconds)
  if (c.type === 'offline') return `下机关机: ${Math.floor(s / 60)}分${s % 60}秒`
  const hours = Math.floor(s / 3600)
  const minutes = Math.floor((s % 3600) / 60)
  return hours > 0 ? `定时关机: ${hours}小时${minutes}分钟` : `定时关机: ${minutes}分钟`
}

const two = (n: number) => String(n).padStart(2, '0')

// The time until the next patrol as mm:ss.
export function patrolClock(seconds: number): string {
  if (!(seconds > 0)) return '--:--'
  const s = Math.floor(seconds)
  return `${two(Math.floor(s / 60))}:${two(s % 60)}`
}

// Answers of a repeated poll may overlap; only one newer than the last applied is taken.
export class PollSequence {
  private issued = 0
  private applied = 0

  next(): number {
    return ++this.issued
  }

  // True when the answer of poll `n` may be applied (and marks it applied).
  accept(n: number): boolean {
    if (n <= this.applied) return false
    this.applied = n
    return true
  }
}
