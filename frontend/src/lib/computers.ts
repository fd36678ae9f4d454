// A computer's number: all digits of its name as one whole number without leading zeros (PC012
// and "PC-0-1-2" give "12"); empty for a name without digits.
export function computerNumber(name: string): string {
  const digits = (name ?? '').replace(/\D/g, '')
  return digits === '' ? '' : String(BigInt(digits))
}

// How a computer is shown: its number, or its whole name when asked for (the binding dialog's
// "显示全名") or when it has no number.
export function computerLabel(name: string, fullName = false): string {
  if (fullName) return name
  return computerNumber(name) || name
}

// A computer bound to a room, as a card shows it.
export interface RoomComputer {
  name: string
  online: boolean
}

const NONE: readonly RoomComputer[] = Object.freeze([])

function sameComputers(a: readonly RoomComputer[], b: readonly RoomComputer[]): boolean {
  return a.length === b.length && a.every((c, i) => c.name === b[i].name && c.online === b[i].online)
}

// Room number to its bound computers, in the bindings' order. A room whose computers did not change
// keeps the list it had, so only the cards whose computers changed are drawn again.
export function computersByRoom(
  bindings: Readonly<Record<string, string>>,
  isOnline: (name: string) => boolean,
  previous: ReadonlyMap<string, readonly RoomComputer[]> = new Map(),
): Map<string, readonly RoomComputer[]> {
  const fresh = new Map<string, RoomComputer[]>()
  for (const [name, roomNo] of Object.entries(bindings)) {
    let list = fresh.get(roomNo)
    if (!list) fresh.set(roomNo, (list = []))
    list.push({ name, online: isOnline(name) })
  }
  const out = new Map<string, readonly RoomComputer[]>()
  for (const [roomNo, list] of fresh) {
    const old = previous.get(roomNo)
    out.set(roomNo, old && sameComputers(old, list) ? old : list)
  }
  return out
}

export function computersOf(map: ReadonlyMap<string, readonly RoomComputer[]>, roomNo: string): readonly RoomComputer[] {
  return map.get(roomNo) ?? NONE
}
