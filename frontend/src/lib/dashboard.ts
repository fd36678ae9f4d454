import type { RoomView } from './rooms'

export type RoomFilter = 'all' | 'running' | 'stopped'

export const FILTERS: ReadonlyArray<{ value: RoomFilter; label: string }> = [
  { value: 'all', label: '全部' },
  { value: 'running', label: '运行中' },
  { value: 'stopped', label: '已停止' },
]

type PipelineRoom = Pick<RoomView, 'roomNo' | 'roomName' | 'isOnline' | 'power'>

export interface PipelineInput<T> {
  // The rooms in their base order (the working order while dragging, else the sorted rooms).
  rooms: readonly T[]
  // The selected group's rooms; undefined when no group is selected.
  groupRooms?: readonly string[]
  search: string
  filter: RoomFilter
}

// group -> search -> filter over the base order.
export function shownRooms<T extends PipelineRoom>(p: PipelineInput<T>): T[] {
  let list = [...p.rooms]
  if (p.groupRooms !== undefined) {
    const inGroup = new Set(p.groupRooms)
    list = list.filter((r) => inGroup.has(r.roomNo) && r.isOnline)
  }
  const q = p.search.trim().toLowerCase()
  if (q !== '') list = list.filter((r) => r.roomNo.toLowerCase().includes(q) || (r.roomName ?? '').toLowerCase().includes(q))
  if (p.filter === 'running') list = list.filter((r) => r.isOnline && r.power === 'on')
  else if (p.filter === 'stopped') list = list.filter((r) => !r.isOnline || r.power === 'off')
  return list
}

// Rooms in the working order, rooms it does not hold after them in their base order.
export function byWorkingOrder<T extends { roomNo: string }>(rooms: readonly T[], order: readonly string[]): T[] {
  const pos = new Map(order.map((no, i) => [no, i]))
  const rank = (r: T) => pos.get(r.roomNo) ?? Number.POSITIVE_INFINITY
  return [...rooms].sort((a, b) => {
    const ra = rank(a)
    const rb = rank(b)
    return ra === rb ? 0 : ra < rb ? -1 : 1
  })
}

export interface Figures {
  acOn: string
  offline: number
  machines: string
  averageTemp: string
}

type FigureRoom = Pick<RoomView, 'roomNo' | 'isOnline' | 'power' | 'setTemp' | 'defaultTemp'>

export function figures(
  rooms: readonly FigureRoom[],
  boundComputers: (roomNo: string) => string[],
  isComputerOnline: (name: string) => boolean,
  clientsTotal: number,
): Figures {
  const online = rooms.filter((r) => r.isOnline)
  const on = online.filter((r) => r.power === 'on').length
  let machinesOnline = 0
  for (const r of rooms) machinesOnline += boundComputers(r.roomNo).filter(isComputerOnline).length
  let average = '--'
  if (online.length > 0) {
    const sum = online.reduce((s, r) => s + (r.setTemp || r.defaultTemp || 0), 0)
    average = (sum / online.length).toFixed(1)
  }
  return {
    acOn: `${on} / ${online.length}`,
    offline: rooms.length - online.length,
    machines: `${machinesOnline} / ${clientsTotal}`,
    averageTemp: `${average}°C`,
  }
}

export const TABLE_MODE_LABELS: Record<string, string> = {
  auto: '自动',
  cool: '制冷',
  heat: '制热',
  fan_only: '送风',
  dry: '除湿',
  heat_cool: '冷暖',
  off: '关闭',
}

export const TABLE_FAN_LABELS: Record<string, string> = {
  auto: '自动',
  off: '关闭',
  low: '低风',
  medium: '中风',
  high: '高风',
  silent: '静音',
  full: '强力',
  ...Object.fromEntries([1, 2, 3, 4, 5, 6, 7].map((n) => [String(n), `${n}档`])),
}

function label(table: Record<string, string>, v: string | undefined | null): string {
  const s = v ?? ''
  if (Object.hasOwn(table, s)) return table[s]
  return s === '' ? '--' : s
}

export const tableModeLabel = (mode: string | undefined | null) => label(TABLE_MODE_LABELS, mode)
export const tableFanLabel = (fan: string | undefined | null) => label(TABLE_FAN_LABELS, fan)

export type TableStatus = '运行中' | '已停止' | '离线'

export function tableStatus(r: Pick<RoomView, 'isOnline' | 'power'>): TableStatus {
  if (!r.isOnline) return '离线'
  return r.power === 'on' ? '运行中' : '已停止'
}

type TableTempRoom = Pick<RoomView, 'setTemp' | 'minTemp' | 'maxTemp'>

function tableTempRange(r: TableTempRoom): { base: number; min: number; max: number } {
  const base = typeof r.setTemp === 'number' && Number.isFinite(r.setTemp) && r.setTemp !== 0 ? r.setTemp : 26
  return { base, min: r.minTemp || 16, max: r.maxTemp || 30 }
}

// The table's -/+: from the set temperature (26 without one), held in the room's bounds; null
// when nothing would change or the step would go the other way (a unit set outside the bounds).
export function tableTempStep(r: TableTempRoom, delta: number): number | null {
  const { base, min, max } = tableTempRange(r)
  const next = Math.min(max, Math.max(min, Math.round(base + delta)))
  if (next === base || Math.sign(next - base) !== Math.sign(delta)) return null
  return next
}

// Which of the table's -/+ are disabled by the bounds alone: at or past the bound they face.
export function tableTempAtBounds(r: TableTempRoom): { down: boolean; up: boolean } {
  return { down: tableTempStep(r, -1) === null, up: tableTempStep(r, 1) === null }
}
