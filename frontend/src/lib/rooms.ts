import type { ClientInfo, ConfigRoom, DeviceEntity, RoomDevice } from '@/bridge'
import { translateFanMode } from './fanMode'

export type Power = 'on' | 'off' | 'unknown'

// A room as the pages show it.
export interface RoomView {
  roomNo: string
  roomName: string
  machines: string[]
  devices: RoomDevice[]
  minTemp: number
  maxTemp: number
  defaultTemp: number
  mode: string
  fan: string
  power: Power
  currentTemp: number | null
  setTemp: number
  allowClientControl: boolean
  onlineCount: number
  isOnline: boolean
  ipOnlineCount?: number
  isIpOnline?: boolean
}

export const VALID_MODES: readonly string[] = ['cool', 'heat', 'auto', 'dry', 'fan_only', 'heat_cool']
export const DEFAULT_HVAC_MODES: readonly string[] = ['auto', 'cool', 'heat']

export function isValidMode(mode: unknown): mode is string {
  return typeof mode === 'string' && VALID_MODES.includes(mode)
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

function hvacModes(attrs: Record<string, any>): string[] {
  const list = attrs.hvac_modes
  return Array.isArray(list) ? list.filter((m): m is string => typeof m === 'string') : [...DEFAULT_HVAC_MODES]
}

// The mode a device-list entry shows.
export function deviceListMode(state: unknown, attrs: Record<string, any>, roomMode: string): string {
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
  return modes.find((m) => m !== 'off') ?? 'cool'
}

function isOnlineState(state: unknown): boolean {
  return state !== 'unavailable' && state !== 'unknown'
}

function applyFan(room: RoomView, attrs: Record<string, any>): void {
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
