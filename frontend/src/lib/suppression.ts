// One marker per room while a command is on its way: state reports for the room are ignored
// while it is open. Opened at the optimistic update, closed by the command's own answer or
// roll-back, and expiring by itself, so a lost answer never freezes a room.
export const SUPPRESSION_MS = 3000

interface Marker {
  token: number
  until: number
}

export class SuppressionWindows {
  private readonly markers = new Map<string, Marker>()
  private nextToken = 1

  constructor(private readonly durationMs = SUPPRESSION_MS) {}

  // Answers the token that closes this window and no later one of the same room.
  open(roomNo: string, now: number): number {
    const token = this.nextToken++
    this.markers.set(roomNo, { token, until: now + this.durationMs })
    return token
  }

  close(roomNo: string, token: number): void {
    if (this.markers.get(roomNo)?.token === token) this.markers.delete(roomNo)
  }

  isOpen(roomNo: string, now: number): boolean {
    const m = this.markers.get(roomNo)
    if (!m) return false
    if (now >= m.until) {
      this.markers.delete(roomNo)
      return false
    }
    return true
  }

  rename(oldRoomNo: string, newRoomNo: string): void {
    const m = this.markers.get(oldRoomNo)
    if (!m) return
    this.markers.delete(oldRoomNo)
    this.markers.set(newRoomNo, m)
  }

  clear(): void {
    this.markers.clear()
  }
}
