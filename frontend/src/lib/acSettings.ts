// The air-conditioning settings form: what the configuration gives it, what it checks, what it sends.
import type { Flag, SaveAcSettingsParams } from '@/bridge'

export interface AcForm {
  clientMinTemp: number
  clientMaxTemp: number
  autoAcDelay: string
  autoAcMode: string
  autoAcTemp: number
  autoShutdownEnabled: boolean
  patrolEnabled: boolean
  irRepeaterEnabled: boolean
  patrolInterval: number
  idleTimeBeforeShutdown: number
  noPatrolEnabled: boolean
  noPatrolStartTime: string
  noPatrolEndTime: string
  heatModeDisabled: boolean
  fanOnlyDisabled: boolean
  autoModeDisabled: boolean
  dryModeDisabled: boolean
  coolModeDisabled: boolean
  antiExternalControlEnabled: boolean
}

export const AC_DEFAULTS: Readonly<AcForm> = {
  clientMinTemp: 18,
  clientMaxTemp: 30,
  autoAcDelay: 'disabled',
  autoAcMode: 'cool',
  autoAcTemp: 25,
  autoShutdownEnabled: false,
  patrolEnabled: false,
  irRepeaterEnabled: false,
  patrolInterval: 15,
  idleTimeBeforeShutdown: 30,
  noPatrolEnabled: false,
  noPatrolStartTime: '22:00',
  noPatrolEndTime: '08:00',
  heatModeDisabled: false,
  fanOnlyDisabled: false,
  autoModeDisabled: false,
  dryModeDisabled: false,
  coolModeDisabled: false,
  antiExternalControlEnabled: false,
}

export const TEMP_LIMIT_MIN = 16
export const TEMP_LIMIT_MAX = 30

export const AUTO_AC_DELAY_OPTIONS: ReadonlyArray<{ label: string; value: string }> = [
  { label: '不自动开启', value: 'disabled' },
  { label: '立即开启（0分钟）', value: '0' },
  { label: '3分钟后开启', value: '3' },
  { label: '5分钟后开启', value: '5' },
]

export const AUTO_AC_MODE_OPTIONS: ReadonlyArray<{ label: string; value: string }> = [
  { label: '制冷模式', value: 'cool' },
  { label: '制热模式', value: 'heat' },
  { label: '自动模式', value: 'auto' },
]

// The five mode switches in the order the page shows them.
export type ModeSwitchKey = 'heatModeDisabled' | 'fanOnlyDisabled' | 'autoModeDisabled' | 'dryModeDisabled' | 'coolModeDisabled'

export const MODE_SWITCHES: ReadonlyArray<{ key: ModeSwitchKey; label: string; hint: string }> = [
  { key: 'heatModeDisabled', label: '禁用制热模式', hint: '启用后，客户端无法开启制热模式' },
  { key: 'fanOnlyDisabled', label: '禁用送风模式', hint: '启用后，客户端无法开启送风模式' },
  { key: 'autoModeDisabled', label: '禁用自动模式', hint: '启用后，客户端无法开启自动模式' },
  { key: 'dryModeDisabled', label: '禁用除湿模式', hint: '启用后，客户端无法开启除湿模式' },
  { key: 'coolModeDisabled', label: '禁用制冷模式', hint: '启用后，客户端无法开启制冷模式' },
]

const FLAG_KEYS = [
  'autoShutdownEnabled',
  'patrolEnabled',
  'irRepeaterEnabled',
  'noPatrolEnabled',
  'heatModeDisabled',
  'fanOnlyDisabled',
  'autoModeDisabled',
  'dryModeDisabled',
  'coolModeDisabled',
  'antiExternalControlEnabled',
] as const

const NUMBER_KEYS = ['clientMinTemp', 'clientMaxTemp', 'autoAcTemp', 'patrolInterval', 'idleTimeBeforeShutdown'] as const
const TEXT_KEYS = ['autoAcDelay', 'autoAcMode', 'noPatrolStartTime', 'noPatrolEndTime'] as const

// A stored flag is on only when it is the number 1.
export function flagOn(v: unknown): boolean {
  return v === 1
}

function finite(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v)
}

// The form from the configuration's settings; a value of 0, empty or missing takes the default.
// The settings are read as the backend may have sent them: a member of another kind counts as none.
export function acFormFromSettings(settings: Readonly<Record<string, unknown>> | null | undefined): AcForm {
  const s = settings ?? {}
  const form: AcForm = { ...AC_DEFAULTS }
  for (const k of NUMBER_KEYS) {
    const v = s[k]
    if (finite(v) && v !== 0) form[k] = v
  }
  for (const k of TEXT_KEYS) {
    const v = s[k]
    if (typeof v === 'string' && v !== '') form[k] = v
  }
  for (const k of FLAG_KEYS) form[k] = flagOn(s[k])
  return form
}

// The program keeps whole degrees and minutes, cutting off any fraction; the page checks and
// sends what it will keep.
const whole = (v: number) => Math.trunc(v)

// The first rule the form breaks, as the text the page shows; null when it may be saved.
export function validateAcForm(form: Pick<AcForm, 'clientMinTemp' | 'clientMaxTemp'>): string | null {
  if (!finite(form.clientMinTemp) || !finite(form.clientMaxTemp)) return '温度范围必须在16-30°C之间'
  const min = whole(form.clientMinTemp)
  const max = whole(form.clientMaxTemp)
  if (!(min < max)) return '最低温度必须小于最高温度'
  if (min < TEMP_LIMIT_MIN || max > TEMP_LIMIT_MAX) return '温度范围必须在16-30°C之间'
  return null
}

// The automatic-on temperature kept inside the client range, so a unit is never switched on at a
// temperature the clients could not set themselves.
export function clampAutoTemp(temp: number, min: number, max: number): number {
  const t = finite(temp) ? temp : AC_DEFAULTS.autoAcTemp
  return Math.min(Math.max(t, min), max)
}

// The temperature the save sends: in the automatic mode the field is hidden and its value goes as
// it stands; otherwise it is kept inside the client range.
export function autoTempToSend(form: Pick<AcForm, 'autoAcMode' | 'autoAcTemp' | 'clientMinTemp' | 'clientMaxTemp'>): number {
  if (form.autoAcMode === 'auto') return finite(form.autoAcTemp) ? whole(form.autoAcTemp) : AC_DEFAULTS.autoAcTemp
  return whole(clampAutoTemp(form.autoAcTemp, whole(form.clientMinTemp), whole(form.clientMaxTemp)))
}

export type SavedNumbers = Pick<AcForm, 'clientMinTemp' | 'clientMaxTemp' | 'autoAcTemp' | 'patrolInterval' | 'idleTimeBeforeShutdown'>

// The number fields as a save stores them: whole numbers, and an emptied minute field its
// default. The form takes them before it is sent, so it shows what was saved.
export function savedNumbers(form: AcForm): SavedNumbers {
  const minutes = (v: number, fallback: number) => (finite(v) && v >= 1 ? whole(v) : fallback)
  return {
    clientMinTemp: whole(form.clientMinTemp),
    clientMaxTemp: whole(form.clientMaxTemp),
    autoAcTemp: autoTempToSend(form),
    patrolInterval: minutes(form.patrolInterval, AC_DEFAULTS.patrolInterval),
    idleTimeBeforeShutdown: minutes(form.idleTimeBeforeShutdown, AC_DEFAULTS.idleTimeBeforeShutdown),
  }
}

// The 21 keys the save sends, every switch as 1 or 0.
export function acSavePayload(form: AcForm, clientDisplayText: string): SaveAcSettingsParams {
  const flag = (v: boolean): Flag => (v ? 1 : 0)
  const n = savedNumbers(form)
  return {
    clientMinTemp: n.clientMinTemp,
    clientMaxTemp: n.clientMaxTemp,
    autoAcDelay: form.autoAcDelay,
    autoAcMode: form.autoAcMode,
    autoAcTemp: n.autoAcTemp,
    autoShutdownEnabled: flag(form.autoShutdownEnabled),
    patrolEnabled: flag(form.patrolEnabled),
    patrolCheckRunningState: 1,
    patrolInterval: n.patrolInterval,
    idleTimeBeforeShutdown: n.idleTimeBeforeShutdown,
    clientDisplayText,
    noPatrolEnabled: flag(form.noPatrolEnabled),
    noPatrolStartTime: form.noPatrolStartTime,
    noPatrolEndTime: form.noPatrolEndTime,
    heatModeDisabled: flag(form.heatModeDisabled),
    fanOnlyDisabled: flag(form.fanOnlyDisabled),
    autoModeDisabled: flag(form.autoModeDisabled),
    dryModeDisabled: flag(form.dryModeDisabled),
    coolModeDisabled: flag(form.coolModeDisabled),
    antiExternalControlEnabled: flag(form.antiExternalControlEnabled),
    irRepeaterEnabled: flag(form.irRepeaterEnabled),
  }
}

// The display text the AC save carries: the configuration's, else its AC settings', else empty.
export function displayTextForAcSave(config: { clientDisplayText?: unknown; acSettings?: unknown }): string {
  if (typeof config.clientDisplayText === 'string' && config.clientDisplayText !== '') return config.clientDisplayText
  const ac = config.acSettings as Record<string, unknown> | null | undefined
  if (ac && typeof ac.clientDisplayText === 'string') return ac.clientDisplayText
  return ''
}
