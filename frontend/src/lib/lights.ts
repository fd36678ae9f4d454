// The lights page's view of the backend's light rooms: mapping, switch labels, statuses, order,
// filters and the statistic cards.
import { isObject } from './objects'
import { sortRooms } from './sorting'

export interface LightSwitch {
  entity_id: string
  device_name: string
  state: string
}

export interface RoomLights {
  main: boolean
  ambient: boolean
  door: boolean
}

export interface LightRoomView {
  id: unknown
  roomNo: string
  name: string
  machines: string[]
  lights: RoomLights
  devices: LightSwitch[]
  isOnline: boolean
}

function nonEmptyText(v: unknown): string | undefined {
  return typeof v === 'string' && v !== '' ? v : undefined
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : ''
}

function machinesOf(e: Record<string, unknown>): string[] {
  if (Array.isArray(e.machines)) return e.machines.filter((m) => typeof m === 'string' || typeof m === 'number').map(String)
  if (typeof e.machine_number === 'string') {
    return e.machine_number
      .split(',')
      .map((m: string) => m.trim())
      .filter((m: string) => m !== '')
  }
  return []
}

function lightsOf(e: Record<string, unknown>): RoomLights {
  if (!isObject(e.lights)) return { main: false, ambient: false, door: true }
  return { main: e.lights.main === true, ambient: e.lights.ambient === true, door: e.lights.door === true }
}

export function mapLightRoom(e: Record<string, unknown>): LightRoomView {
  return {
    id: e.id,
    roomNo: nonEmptyText(e.roomNo) ?? nonEmptyText(e.room_name) ?? 'L001',
    name: nonEmptyText(e.roomName) ?? nonEmptyText(e.name) ?? '未命名',
    machines: machinesOf(e),
    lights: lightsOf(e),
    devices: Array.isArray(e.devices)
      ? e.devices.filter(isObject).map((d) => ({
          entity_id: text(d.entity_id),
          device_name: text(d.device_name),
          state: text(d.state),
        }))
      : [],
    isOnline: e.isOnline === true,
  }
}

// The "light-rooms-updated" payload: the backend's list; anything else is no room.
export function mapLightRooms(payload: unknown): LightRoomView[] {
  return Array.isArray(payload) ? payload.filter(isObject).map(mapLightRoom) : []
}

// Switch names by room size, as the page starts with them.
export type SwitchNames = Record<string, Record<string, string>>

export const POSITIONS: Readonly<Record<number, readonly string[]>> = {
  1: ['single'],
  2: ['left', 'right'],
  3: ['left', 'middle', 'right'],
  4: ['first', 'second', 'third', 'fourth'],
  5: ['first', 'second', 'third', 'fourth', 'fifth'],
  6: ['first', 'second', 'third', 'fourth', 'fifth', 'sixth'],
}

export function initialSwitchNames(): SwitchNames {
  return {
    col1: { single: '照明' },
    col2: { left: '照明', right: '门牌' },
    col3: { left: '照明', middle: '氛围', right: '门牌' },
    col4: { first: '主灯', second: '射灯', third: '氛围', fourth: '门牌' },
    col5: { first: '主灯', second: '射灯', third: '氛围', fourth: '装饰', fifth: '门牌' },
    col6: { first: '主灯', second: '射灯', third: '氛围', fourth: '装饰', fifth: '辅灯', sixth: '门牌' },
  }
}

// The names a "light-settings-updated" payload carries, or undefined when it carries none. The
// program itself accepts the names under either key, so the page does too.
export function pushedSwitchNames(payload: unknown): SwitchNames | undefined {
  if (!isObject(payload)) return undefined
  const names = isObject(payload.switchNames) ? payload.switchNames : isObject(payload.switch_names) ? payload.switch_names : undefined
  if (!names) return undefined
  const initial = initialSwitchNames()
  const out: SwitchNames = {}
  for (const size of Object.keys(initial)) {
    const col = names[size]
    if (!isObject(col)) {
      out[size] = initial[size]
      continue
    }
    out[size] = {}
    for (const [k, v] of Object.entries(col)) if (typeof v === 'string') out[size][k] = v
  }
  return out
}

// A switch's label by its room's size and its place (from 0) in the room.
export function switchLabel(names: SwitchNames, count: number, index: number): string {
  const place = '开关' + (index + 1)
  if (count === 1) return names.col1?.single || '照明'
  const keys = POSITIONS[count]
  if (!keys || count > 6) return place
  return names['col' + count]?.[keys[index]] || place
}

export const isOn = (s: LightSwitch) => s.state === 'on'

export function roomLit(room: Pick<LightRoomView, 'devices'>): boolean {
  return room.devices.some(isOn)
}

export function statusText(room: Pick<LightRoomView, 'devices'>): string {
  const total = room.devices.length
  if (total === 0) return '无设备'
  const on = room.devices.filter(isOn).length
  if (on === 0) return '已关闭'
  if (on === total) return '全开'
  return `${on}/${total} 开启`
}

export function sortLightRooms(rooms: readonly LightRoomView[], order: readonly string[]): LightRoomView[] {
  const keyed = rooms.map((r) => ({ roomNo: r.roomNo, roomName: r.name, room: r }))
  return sortRooms(keyed, order).map((k) => k.room)
}

export type StatusFilter = 'all' | 'on' | 'off'

export interface RoomFilter {
  // The selected group's rooms; undefined when no group is selected.
  groupRooms?: readonly string[]
  search: string
  status: StatusFilter
}

export const lightsOn = (r: Pick<LightRoomView, 'lights'>) => r.lights.main || r.lights.ambient

export function filterLightRooms(sorted: readonly LightRoomView[], f: RoomFilter): LightRoomView[] {
  let out = [...sorted]
  if (f.groupRooms) {
    const inGroup = new Set(f.groupRooms)
    out = out.filter((r) => inGroup.has(r.roomNo) && r.isOnline)
  }
  const q = f.search.trim().toLowerCase()
  if (q) out = out.filter((r) => r.roomNo.toLowerCase().includes(q) || r.name.toLowerCase().includes(q))
  if (f.status === 'on') out = out.filter(lightsOn)
  else if (f.status === 'off') out = out.filter((r) => !lightsOn(r))
  return out
}

export interface LightStats {
  offline: number
  lightsOn: number
  rooms: number
  machinesOnline: number
  main: number
  ambient: number
}

export function lightStats(
  rooms: readonly LightRoomView[],
  boundComputers: (roomNo: string) => readonly string[],
  isComputerOnline: (name: string) => boolean,
): LightStats {
  let machinesOnline = 0
  for (const r of rooms) machinesOnline += boundComputers(r.roomNo).filter(isComputerOnline).length
  return {
    offline: rooms.filter((r) => !r.isOnline).length,
    lightsOn: rooms.filter(lightsOn).length,
    rooms: rooms.length,
    machinesOnline,
    main: rooms.filter((r) => r.lights.main).length,
    ambient: rooms.filter((r) => r.lights.ambient).length,
  }
}

// Applies a "state-update" payload to the first room holding the switch; true when one changed.
export function applySwitchState(rooms: LightRoomView[], payload: unknown): boolean {
  if (!isObject(payload) || payload.type !== 'state_update' || !isObject(payload.data)) return false
  const { entity_id: id, state } = payload.data
  if (typeof id !== 'string' || !id.startsWith('switch.') || typeof state !== 'string') return false
  for (const r of rooms) {
    const sw = r.devices.find((d) => d.entity_id === id)
    if (sw) {
      sw.state = state
      return true
    }
  }
  return false
}

// The switches' states in a device list (GetDevices): entity id to state.
export function reportedSwitchStates(list: unknown): Map<string, string> {
  const out = new Map<string, string>()
  if (!Array.isArray(list)) return out
  for (const e of list) {
    if (!isObject(e)) continue
    const id = typeof e.entityId === 'string' ? e.entityId : e.entity_id
    if (typeof id === 'string' && id.startsWith('switch.') && typeof e.state === 'string') out.set(id, e.state)
  }
  return out
}
