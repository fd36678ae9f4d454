import type { ClientInfo, ConfigRoom, DeviceEntity, JsonObject, RoomDevice } from '@/bridge'
import { translateFanMode, type Fan } from './fanMode'
import { reported, type Reported } from './reported'

export type Power = 'on' | 'off' | 'unknown'

export const VALID_MODES = ['cool', 'heat', 'auto', 'dry', 'fan_only', 'heat_cool'] as const
export type Mode = (typeof VALID_MODES)[number]
export const DEFAULT_HVAC_MODES: readonly Mode[] = ['auto', 'cool', 'heat']

// A room as the pages show it.
export interface RoomView {
  roomNo: string
  roomName: string
  machines: string[]
  devices: RoomDevice[]
  minTemp: number
  maxTemp: number
  defaultTemp: number
  mode: Mode | Reported
  fan: Fan | Reported
  power: Power
  currentTemp: number | null
  setTemp: number
  allowClientControl: boolean
  onlineCount: number
  isOnline: boolean
  ipOnlineCount?: number
  isIpOnline?: boolean
}

export function isValidMode(mode: unknown): mode is Mode {
  return typeof mode === 'string' && (VALID_MODES as readonly string[]).includes(mode)
}

function num(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback
}

export function roomFromConfig(c: ConfigRoom, power: Power): RoomView {
  const defaultTemp = num(c.defaultTemp, 25)
  return {
    roomNo: String(c.roomNo ?? ''),
    roomName: typeof c.roomName === 'string' ? c.roomName : '',
    machines: Array.isArray(c.machines) ? [...c.machines] : [],
    devices: Array.isArray(c.devices) ? c.devices.map((d) => ({ entity_id: d.entity_id, device_name: d.device_name })) : [],
    minTemp: num(c.minTemp, 16),
    maxTemp: num(c.maxTemp, 30),
    defaultTemp,
    mode: 'cool',
    fan: 'auto',
    power,
    currentTemp: null,
    setTemp: defaultTemp,
    allowClientControl: typeof c.allowClientControl === 'boolean' ? c.allowClientControl : true,
    onlineCount: 0,
    isOnline: false,
  }
}

export function entityIdOf(e: DeviceEntity): string | undefined {
  const id = e.entityId ?? e.entity_id
  return typeof id === 'string' ? id : undefined
}

// The configuration's map first, else the room whose units list the entity.
export function findRoomOfEntity(
  rooms: RoomView[],
  deviceToRoom: Record<string, string> | undefined,
  entityId: string | undefined,
): RoomView | undefined {
  if (!entityId) return undefined
  const mapped = deviceToRoom && Object.hasOwn(deviceToRoom, entityId) ? deviceToRoom[entityId] : undefined
  if (mapped !== undefined) {
    const r = rooms.find((x) => x.roomNo === mapped)
    if (r) return r
  }
  return rooms.find((r) => r.devices.some((d) => d.entity_id === entityId))
}

function hvacModes(attrs: JsonObject): string[] {
  const list = attrs.hvac_modes
  return Array.isArray(list) ? list.filter((m): m is string => typeof m === 'string') : [...DEFAULT_HVAC_MODES]
}

// The mode a device-list entry shows; a unit that lists only modes of its own shows the first.
export function deviceListMode(state: unknown, attrs: JsonObject, roomMode: string): Mode | Reported {
  if (isValidMode(state)) return state
  if (isValidMode(attrs.hvac_mode)) return attrs.hvac_mode
  const modes = hvacModes(attrs)
  if (state === 'off') {
    if (isValidMode(roomMode)) return roomMode
    return modes.find(isValidMode) ?? 'cool'
  }
  if (isValidMode(roomMode)) return roomMode
  if (modes.includes('cool')) return 'cool'
  if (modes.includes('auto')) return 'auto'
  const own = modes.find((m) => m !== 'off')
  return own === undefined ? 'cool' : isValidMode(own) ? own : reported(own)
}

function isOnlineState(state: unknown): boolean {
  return state !== 'unavailable' && state !== 'unknown'
}

function applyFan(room: RoomView, attrs: JsonObject): void {
  if (typeof attrs.fan_mode === 'string' && attrs.fan_mode !== '') room.fan = translateFanMode(attrs.fan_mode)
}

// A device-list entry applied to its room.
export function applyDeviceEntity(room: RoomView, e: DeviceEntity): void {
  const attrs = e.attributes && typeof e.attributes === 'object' ? e.attributes : {}
  room.power = e.state === 'off' ? 'off' : 'on'
  if (typeof attrs.temperature === 'number' && attrs.temperature !== 0) room.setTemp = attrs.temperature
  if (typeof attrs.current_temperature === 'number' && attrs.current_temperature !== 0) {
    room.currentTemp = attrs.current_temperature
  }
  room.mode = deviceListMode(e.state, attrs, room.mode)
  applyFan(room, attrs)
  room.isOnline = isOnlineState(e.state)
}

// A "state-update" report applied to its room; states other than off and the modes leave the
// power and mode alone.
export function applyStateReport(room: RoomView, e: DeviceEntity): void {
  const attrs = e.attributes && typeof e.attributes === 'object' ? e.attributes : {}
  if (e.state === 'off') {
    room.power = 'off'
    if (!isValidMode(room.mode)) room.mode = 'cool'
  } else if (isValidMode(e.state)) {
    room.power = 'on'
    room.mode = e.state
  }
  if (room.power === 'on' && isValidMode(attrs.hvac_mode)) room.mode = attrs.hvac_mode
  if (typeof attrs.current_temperature === 'number') room.currentTemp = attrs.current_temperature
  if (typeof attrs.temperature === 'number') room.setTemp = attrs.temperature
  applyFan(room, attrs)
  room.isOnline = isOnlineState(e.state)
}

export function recountOnline(rooms: RoomView[], clients: ClientInfo[]): void {
  const counts = new Map<string, number>()
  for (const c of clients) counts.set(String(c.roomNo), (counts.get(String(c.roomNo)) ?? 0) + 1)
  for (const r of rooms) r.onlineCount = counts.get(r.roomNo) ?? 0
}

// Whether the rooms are those the list names, whatever their order.
export function sameRoomSet(rooms: readonly RoomView[], list: readonly ConfigRoom[]): boolean {
  const left = new Set(rooms.map((r) => r.roomNo))
  const right = new Set(list.map((r) => String(r?.roomNo)))
  return left.size === right.size && [...left].every((n) => right.has(n))
}

// The rooms of a new configuration, powered off, each keeping what the room shown for its first
// unit knew (a renamed or renumbered room keeps its state).
export function roomsOfNewConfig(list: readonly ConfigRoom[], shown: readonly RoomView[]): RoomView[] {
  const byEntity = new Map<string, RoomView>()
  for (const r of shown) if (r.devices[0]) byEntity.set(r.devices[0].entity_id, r)
  return list.map((c) => {
    const room = roomFromConfig(c, 'off')
    const old = room.devices[0] ? byEntity.get(room.devices[0].entity_id) : undefined
    if (!old) return room
    Object.assign(room, {
      power: old.power,
      currentTemp: old.currentTemp,
      setTemp: old.setTemp,
      mode: old.mode,
      fan: old.fan,
      isOnline: old.isOnline,
      onlineCount: old.onlineCount,
    })
    if (old.ipOnlineCount !== undefined) {
      room.ipOnlineCount = old.ipOnlineCount
      room.isIpOnline = old.isIpOnline
    }
    return room
  })
}

// A change of the number of the room's computers answering pings, never below 0.
export function countPresence(room: RoomView, delta: number): void {
  room.ipOnlineCount = Math.max(0, (room.ipOnlineCount ?? 0) + delta)
  room.isIpOnline = room.ipOnlineCount > 0
}
