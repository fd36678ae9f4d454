import type { RoomSettingRecord } from '@/bridge'
import type { RoomView } from './rooms'

// What a card shows of its room; made from the room and set again at every change of it.
export interface CardState {
  setTemp: number
  roomTemp: number | null
  minTemp: number
  maxTemp: number
  power: string
  mode: string
  fan: string
  offline: boolean
}

type RoomFields = Partial<Pick<RoomView, 'setTemp' | 'currentTemp' | 'defaultTemp' | 'minTemp' | 'maxTemp' | 'power' | 'mode' | 'fan' | 'isOnline'>>

const present = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v !== 0

// Mode and fan of a later change are taken only when the room has a value; otherwise the card
// keeps the ones it shows.
export function cardStateFrom(room: RoomFields, previous?: CardState): CardState {
  return {
    setTemp: present(room.setTemp) ? room.setTemp : present(room.defaultTemp) ? room.defaultTemp : 25,
    roomTemp: present(room.currentTemp) ? room.currentTemp : null,
    minTemp: present(room.minTemp) ? room.minTemp : 16,
    maxTemp: present(room.maxTemp) ? room.maxTemp : 30,
    power: room.power || 'off',
    mode: room.mode || previous?.mode || 'cool',
    fan: room.fan || previous?.fan || 'auto',
    offline: room.isOnline === false,
  }
}

// The set temperature one step on, rounded and held in the bounds; null when it would not change.
export function stepTemperature(current: number, delta: number, min: number, max: number): number | null {
  const next = Math.min(max, Math.max(min, Math.round(current + delta)))
  return next === current ? null : next
}

// Modes in which the unit picks its own temperature: the figure and its hint in place of degrees.
export const MODE_FIGURES: Record<string, { text: string; hint: string }> = {
  auto: { text: '自动', hint: '智能调节' },
  fan_only: { text: '送风', hint: '无需调温' },
  dry: { text: '除湿', hint: '智能除湿' },
}

export function modeFigure(mode: string): { text: string; hint: string } | null {
  return Object.hasOwn(MODE_FIGURES, mode) ? MODE_FIGURES[mode] : null
}

export interface TempButtons {
  down: boolean
  up: boolean
}

// Which temperature buttons are disabled.
export function tempButtonsDisabled(s: CardState, backendConnected: boolean): TempButtons {
  const all = s.power !== 'on' || s.offline || !backendConnected || modeFigure(s.mode) !== null
  return { down: all || s.setTemp <= s.minTemp, up: all || s.setTemp >= s.maxTemp }
}

export function menusDisabled(s: CardState, backendConnected: boolean): boolean {
  return s.power !== 'on' || s.offline || !backendConnected
}

export const CARD_MODE_LABELS: Record<string, string> = {
  auto: '自动',
  cool: '制冷',
  heat: '制热',
  fan_only: '送风',
  fan: '送风',
  dry: '除湿',
  off: '关闭',
}

export function cardModeLabel(mode: string): string {
  return Object.hasOwn(CARD_MODE_LABELS, mode) ? CARD_MODE_LABELS[mode] : '未知'
}

export const CARD_FAN_LABELS: Record<string, string> = {
  auto: '自动',
  自动: '自动',
  low: '低速',
  低: '低速',
  低风: '低速',
  medium: '中速',
  middle: '中速',
  中: '中速',
  中风: '中速',
  high: '高速',
  高: '高速',
  高风: '高速',
}

export function cardFanLabel(fan: string): string {
  if (Object.hasOwn(CARD_FAN_LABELS, fan)) return CARD_FAN_LABELS[fan]
  return fan || '未知'
}

export const MODE_MENU = [
  { value: 'auto', label: '自动' },
  { value: 'cool', label: '制冷' },
  { value: 'heat', label: '制热' },
  { value: 'fan_only', label: '送风' },
  { value: 'dry', label: '除湿' },
] as const

export const FAN_MENU = [
  { value: 'auto', label: '自动风' },
  { value: 'low', label: '低风速' },
  { value: 'medium', label: '中风速' },
  { value: 'high', label: '高风速' },
] as const

// The unit's name: the room name without a trailing "空调插座" or "空调" and the blanks around
// it, or the whole name when nothing else is left.
export function unitName(roomName: string): string {
  const name = roomName ?? ''
  const cut = name.replace(/\s*(?:空调插座|空调)\s*$/u, '').trim()
  return cut === '' ? name : cut
}

// "已禁用" while the disable period is on with both times, or the remote control is locked.
export function rulesDisabled(r: RoomSettingRecord): boolean {
  const period = r.disablePeriodEnabled === 1 && !!r.disableStartTime && !!r.disableEndTime
  return period || r.remoteControlDisabled === 1
}

// The rules as the back side edits them.
export interface RulesForm {
  minOnlineEnabled: boolean
  minOnlineCount: number
  disablePeriodEnabled: boolean
  disableStartTime: string
  disableEndTime: string
  remoteControlDisabled: boolean
  autoShutdownHours: number
}

const flag = (v: unknown) => v === 1
const text = (v: unknown) => (typeof v === 'string' ? v : '')
const count = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.trunc(v) : fallback)

export function rulesFormFrom(r: Partial<RoomSettingRecord> | undefined): RulesForm {
  const s = r ?? {}
  return {
    minOnlineEnabled: flag(s.minOnlineEnabled),
    minOnlineCount: count(s.minOnlineCount, 1),
    disablePeriodEnabled: flag(s.disablePeriodEnabled),
    disableStartTime: text(s.disableStartTime),
    disableEndTime: text(s.disableEndTime),
    remoteControlDisabled: flag(s.remoteControlDisabled),
    autoShutdownHours: count(s.autoShutdownHours, 0),
  }
}

export function rulesFromForm(f: RulesForm): Pick<RoomSettingRecord, 'minOnlineEnabled' | 'minOnlineCount' | 'disablePeriodEnabled' | 'disableStartTime' | 'disableEndTime' | 'remoteControlDisabled' | 'autoShutdownHours'> {
  return {
    minOnlineEnabled: f.minOnlineEnabled ? 1 : 0,
    minOnlineCount: f.minOnlineCount > 0 ? Math.trunc(f.minOnlineCount) : 1,
    disablePeriodEnabled: f.disablePeriodEnabled ? 1 : 0,
    disableStartTime: f.disableStartTime || '',
    disableEndTime: f.disableEndTime || '',
    remoteControlDisabled: f.remoteControlDisabled ? 1 : 0,
    autoShutdownHours: f.autoShutdownHours,
  }
}

// The two room-level shutdown rules exclude each other: switching one on switches the other off.
export function exclusiveRule(f: RulesForm, switchedOn: 'minOnlineEnabled' | 'disablePeriodEnabled'): RulesForm {
  const other = switchedOn === 'minOnlineEnabled' ? 'disablePeriodEnabled' : 'minOnlineEnabled'
  return f[switchedOn] ? { ...f, [other]: false } : f
}

// Upper limit of the minimum online count: the bound computers, else the machines, else 100.
export function minOnlineLimit(boundComputers: number, machines: number): number {
  if (boundComputers > 0) return boundComputers
  if (machines > 0) return machines
  return 100
}

export const HALF_HOURS: readonly string[] = Array.from({ length: 48 }, (_, i) => {
  const h = String(Math.floor(i / 2)).padStart(2, '0')
  return `${h}:${i % 2 === 0 ? '00' : '30'}`
})

export const SHUTDOWN_HOURS = [
  { value: 0, label: '关闭' },
  ...[1, 2, 3, 4, 5, 6].map((h) => ({ value: h, label: `${h}小时` })),
]
