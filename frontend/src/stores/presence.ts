import { defineStore } from 'pinia'
import { ref } from 'vue'
import { program, type ClientInfo, type IPScannerStatusEvent } from '@/bridge'
import { isObject, textMap } from '@/lib/objects'

export interface IpOnlineComputer {
  ip: string
  online: boolean
  acRoomNo: string
  lightRoomNo: string
}

export interface BoundComputer {
  computerName: string
}

// A change of an air-conditioning room's count of computers answering pings.
export interface PresenceChange {
  roomNo: string
  delta: 1 | -1
}

// Who is where: the registered client PCs, the computers the presence scanner finds online, and
// the bindings of computer names to air-conditioning and light rooms. The room store turns the
// changes into its rooms' counts.
export const usePresenceStore = defineStore('presence', () => {
  const onlineClients = ref<ClientInfo[]>([])
  const ipOnlineComputers = ref<Record<string, IpOnlineComputer>>({})
  const computerBindings = ref<Record<string, string>>({})
  const lightComputerBindings = ref<Record<string, string>>({})

  // Fails as the call does: the room store's start depends on it.
  async function loadClients(): Promise<void> {
    const clients = await program.GetOnlineClients()
    onlineClients.value = Array.isArray(clients) ? clients : []
  }

  function clientOnline(ev: ClientInfo): boolean {
    if (!isObject(ev) || ev.clientId === undefined) return false
    const record: ClientInfo = {
      clientId: String(ev.clientId),
      roomNo: String(ev.roomNo ?? ''),
      seatNo: String(ev.seatNo ?? ''),
      computerName: String(ev.computerName ?? ''),
      ip: String(ev.ip ?? ''),
      connectedAt: ev.connectedAt,
    }
    const i = onlineClients.value.findIndex((c) => c.clientId === record.clientId)
    if (i >= 0) onlineClients.value[i] = { ...onlineClients.value[i], ...record }
    else onlineClients.value.push(record)
    return true
  }

  function clientOffline(ev: { clientId?: unknown }): boolean {
    if (!isObject(ev) || ev.clientId === undefined) return false
    onlineClients.value = onlineClients.value.filter((c) => c.clientId !== String(ev.clientId))
    return true
  }

  function markOnline(name: string, entry: IpOnlineComputer): PresenceChange | null {
    ipOnlineComputers.value[name] = entry
    return entry.acRoomNo ? { roomNo: entry.acRoomNo, delta: 1 } : null
  }

  // The computers the scanner already found online, each counted once in its bound room.
  async function loadScanner(): Promise<PresenceChange[]> {
    const status = await program.GetIPScannerStatus()
    const changes: PresenceChange[] = []
    if (!status?.running || !Array.isArray(status.onlineIPs)) return changes
    for (const e of status.onlineIPs) {
      if (!isObject(e) || typeof e.ComputerName !== 'string' || !e.ComputerName || e.Online !== true) continue
      if (ipOnlineComputers.value[e.ComputerName]?.online) continue
      const change = markOnline(e.ComputerName, {
        ip: String(e.IP ?? ''),
        online: true,
        acRoomNo: computerBindings.value[e.ComputerName] ?? '',
        lightRoomNo: lightComputerBindings.value[e.ComputerName] ?? '',
      })
      if (change) changes.push(change)
    }
    return changes
  }

  // "online" counts a computer once; "offline" uncounts it from the room it was counted in (else
  // the report's room).
  function scannerReport(ev: IPScannerStatusEvent): PresenceChange | null {
    if (!isObject(ev) || typeof ev.computerName !== 'string' || !ev.computerName) return null
    const name = ev.computerName
    const known = ipOnlineComputers.value[name]
    if (ev.type === 'online') {
      const entry = {
        ip: String(ev.ip ?? ''),
        online: true,
        acRoomNo: String(ev.acRoomNo ?? ''),
        lightRoomNo: String(ev.lightRoomNo ?? ''),
      }
      if (!known?.online) return markOnline(name, entry)
      ipOnlineComputers.value[name] = entry
      return null
    }
    if (ev.type !== 'offline' || !known) return null
    const wasOnline = known.online
    known.online = false
    if (!wasOnline) return null
    return { roomNo: known.acRoomNo || String(ev.acRoomNo ?? ''), delta: -1 }
  }

  const isComputerOnline = (name: string) => ipOnlineComputers.value[name]?.online === true

  async function refreshComputerBindings(): Promise<void> {
    try {
      computerBindings.value = textMap(await program.GetComputerNameBindings()) ?? {}
    } catch {
      // keeps the bindings it had
    }
  }

  async function refreshLightComputerBindings(): Promise<void> {
    try {
      lightComputerBindings.value = textMap(await program.GetLightComputerNameBindings()) ?? {}
    } catch {
      // keeps the bindings it had
    }
  }

  const loadLightComputerBindings = refreshLightComputerBindings

  function boundTo(map: Record<string, string>, roomNo: string): BoundComputer[] {
    return Object.entries(map)
      .filter(([, r]) => r === roomNo)
      .map(([computerName]) => ({ computerName }))
  }

  const getBoundComputersForRoom = (roomNo: string) => boundTo(computerBindings.value, roomNo)
  const getBoundComputersForLightRoom = (roomNo: string) => boundTo(lightComputerBindings.value, roomNo)

  function renameAcRoom(oldNo: string, newNo: string): void {
    for (const k of Object.keys(computerBindings.value)) if (computerBindings.value[k] === oldNo) computerBindings.value[k] = newNo
  }

  // What a logout forgets; the bindings are read again at the next start.
  function clear(): void {
    onlineClients.value = []
    ipOnlineComputers.value = {}
  }

  return {
    onlineClients,
    ipOnlineComputers,
    computerBindings,
    lightComputerBindings,
    loadClients,
    clientOnline,
    clientOffline,
    loadScanner,
    scannerReport,
    isComputerOnline,
    refreshComputerBindings,
    refreshLightComputerBindings,
    loadLightComputerBindings,
    getBoundComputersForRoom,
    getBoundComputersForLightRoom,
    renameAcRoom,
    clear,
  }
})
