import type { RoomView } from './rooms'

const collator = new Intl.Collator('zh-CN')

// The first run of digits of the room's name (its number when unnamed); none sorts last.
export function roomNumberKey(room: Pick<RoomView, 'roomNo' | 'roomName'>): number {
  const m = /\d+/.exec(room.roomName || room.roomNo)
  return m ? Number(m[0]) : Number.POSITIVE_INFINITY
}

export function naturalCompare(a: Pick<RoomView, 'roomNo' | 'roomName'>, b: Pick<RoomView, 'roomNo' | 'roomName'>): number {
  const ka = roomNumberKey(a)
  const kb = roomNumberKey(b)
  if (ka !== kb) return ka < kb ? -1 : 1
  return collator.compare(a.roomName || a.roomNo, b.roomName || b.roomNo)
}

// With an order: by position in it, rooms it misses after all others in natural order.
export function sortRooms<T extends Pick<RoomView, 'roomNo' | 'roomName'>>(rooms: readonly T[], order: readonly string[]): T[] {
  const out = [...rooms]
  if (order.length === 0) return out.sort(naturalCompare)
  const pos = new Map<string, number>()
  order.forEach((no, i) => {
    if (!pos.has(no)) pos.set(no, i)
  })
  return out.sort((a, b) => {
    const pa = pos.get(a.roomNo)
    const pb = pos.get(b.roomNo)
    if (pa !== undefined && pb !== undefined) return pa - pb
    if (pa !== undefined) return -1
    if (pb !== undefined) return 1
    return naturalCompare(a, b)
  })
}

// A saved order with `dragged` moved to the place of `target`: after it when dragged down, before
// it when dragged up; unchanged when either is not in the order.
export function moveInOrder(order: readonly string[], dragged: string, target: string): string[] {
  const out = [...order]
  const from = out.indexOf(dragged)
  const to = out.indexOf(target)
  if (from < 0 || to < 0 || from === to) return out
  out.splice(from, 1)
  out.splice(to, 0, dragged)
  return out
}
