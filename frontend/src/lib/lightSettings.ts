import type { Flag, LightColumn, LightColumnSettings, LightSwitchList, LightSwitchNames, SaveLightSettingsParams } from '@/bridge'
import { deepCopy } from './copy'
import { checkName } from './names'

// The light settings form: switch positions by column count, the defaults, how a pushed settings
// map is read and what the save sends.

export type ColKey = LightColumn
export const COL_KEYS: readonly ColKey[] = ['col1', 'col2', 'col3', 'col4', 'col5', 'col6']

export const POSITIONS: Readonly<Record<ColKey, readonly string[]>> = {
  col1: ['single'],
  col2: ['left', 'right'],
  col3: ['left', 'middle', 'right'],
  col4: ['first', 'second', 'third', 'fourth'],
  col5: ['first', 'second', 'third', 'fourth', 'fifth'],
  col6: ['first', 'second', 'third', 'fourth', 'fifth', 'sixth'],
}

const DEFAULT_NAME_LIST: Readonly<Record<ColKey, readonly string[]>> = {
  col1: ['灯光'],
  col2: ['照明', '门牌'],
  col3: ['照明', '氛围', '门牌'],
  col4: ['主灯', '射灯', '氛围', '门牌'],
  col5: ['主灯', '射灯', '氛围', '装饰', '门牌'],
  col6: ['主灯', '射灯', '氛围', '装饰', '辅灯', '门牌'],
}

// Placeholders of the naming inputs, by position.
export const NAME_PLACEHOLDERS: Readonly<Record<ColKey, readonly string[]>> = {
  col1: ['开关名称'],
  col2: ['左键名称', '右键名称'],
  col3: ['左键名称', '中键名称', '右键名称'],
  col4: ['第1列', '第2列', '第3列', '第4列'],
  col5: ['第1列', '第2列', '第3列', '第4列', '第5列'],
  col6: ['第1列', '第2列', '第3列', '第4列', '第5列', '第6列'],
}

export type SwitchListKey = LightSwitchList

export const SWITCH_LIST_KEYS: readonly SwitchListKey[] = [
  'autoOnSwitches',
  'autoOffSwitches',
  'visibleSwitches',
  'controllableSwitches',
  'disablePhysicalPanelSwitches',
]

export type ColSettings = LightColumnSettings
export type SwitchNames = LightSwitchNames

export interface LightForm {
  enabled: boolean
  autoOnWhenBoot: boolean
  offDelayMinutes: number
  patrolEnabled: boolean
  patrolInterval: number
  switchNames: SwitchNames
  col1: ColSettings
  col2: ColSettings
  col3: ColSettings
  col4: ColSettings
  col5: ColSettings
  col6: ColSettings
}

export const OFF_DELAY_OPTIONS: ReadonlyArray<{ label: string; value: number }> = [
  { label: '立即关闭', value: 0 },
  { label: '5分钟后', value: 5 },
  { label: '10分钟后', value: 10 },
  { label: '15分钟后', value: 15 },
  { label: '30分钟后', value: 30 },
  { label: '不自动关闭', value: -1 },
]

export function defaultColumn(col: ColKey): ColSettings {
  const all = POSITIONS[col]
  return {
    autoOnSwitches: [...all],
    autoOffSwitches: [...all],
    visibleSwitches: [...all],
    controllableSwitches: [...all],
    disablePhysicalPanelSwitches: [],
  }
}

export function defaultNames(col: ColKey): Record<string, string> {
  const out: Record<string, string> = {}
  POSITIONS[col].forEach((pos, i) => (out[pos] = DEFAULT_NAME_LIST[col][i]))
  return out
}

export function defaultSwitchNames(): SwitchNames {
  return Object.fromEntries(COL_KEYS.map((c) => [c, defaultNames(c)])) as SwitchNames
}

export function defaultLightForm(): LightForm {
  return {
    enabled: false,
    autoOnWhenBoot: true,
    offDelayMinutes: 10,
    patrolEnabled: false,
    patrolInterval: 15,
    switchNames: defaultSwitchNames(),
    col1: defaultColumn('col1'),
    col2: defaultColumn('col2'),
    col3: defaultColumn('col3'),
    col4: defaultColumn('col4'),
    col5: defaultColumn('col5'),
    col6: defaultColumn('col6'),
  }
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

function snakeCase(key: string): string {
  return key.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`)
}

// The program accepts both spellings of a key, snake_case first; so does the page, or a map pushed
// in snake_case would show (and be saved back) as defaults.
export function readKey(payload: Record<string, unknown>, key: string): unknown {
  const snake = snakeCase(key)
  const v = payload[snake]
  if (v !== undefined && v !== null) return v
  return payload[key]
}

function texts(v: unknown): string[] | undefined {
  return Array.isArray(v) ? v.filter((e): e is string => typeof e === 'string') : undefined
}

function columnFrom(col: ColKey, v: Record<string, unknown>): ColSettings {
  const out = defaultColumn(col)
  for (const key of SWITCH_LIST_KEYS) {
    const list = texts(v[key])
    if (list) out[key] = list
  }
  return out
}

function namesFrom(col: ColKey, v: unknown): Record<string, string> {
  const out = defaultNames(col)
  if (!isObject(v)) return out
  for (const pos of POSITIONS[col]) {
    const name = v[pos]
    if (typeof name === 'string') out[pos] = name
  }
  return out
}

function numberOr(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback
}

// The backend sends these switches as JSON booleans and the program reads both forms, so `true`
// is on as well as the number 1; anything else is off.
export function switchOn(v: unknown): boolean {
  return v === 1 || v === true
}

// The form after a "light-settings-updated" push, starting from the current form; columns and
// names the push lacks stay as they are.
export function lightFormFromPush(current: LightForm, payload: Record<string, unknown>): LightForm {
  const next: LightForm = deepCopy(current)
  next.enabled = switchOn(readKey(payload, 'enabled'))
  next.autoOnWhenBoot = switchOn(readKey(payload, 'autoOnWhenBoot'))
  next.patrolEnabled = switchOn(readKey(payload, 'patrolEnabled'))
  next.offDelayMinutes = numberOr(readKey(payload, 'offDelayMinutes'), 10)
  next.patrolInterval = numberOr(readKey(payload, 'patrolInterval'), 15)
  for (const col of COL_KEYS) {
    const v = payload[col]
    if (isObject(v)) next[col] = columnFrom(col, v)
  }
  const names = readKey(payload, 'switchNames')
  if (isObject(names)) {
    next.switchNames = Object.fromEntries(COL_KEYS.map((c) => [c, namesFrom(c, names[c])])) as SwitchNames
  }
  return next
}

// The switch names as they are saved (trimmed), or the rule the first too long one breaks.
export function checkSwitchNames(names: SwitchNames): { ok: true; names: SwitchNames } | { ok: false; error: string } {
  const out = deepCopy(names)
  for (const col of COL_KEYS) {
    for (const pos of Object.keys(out[col])) {
      const checked = checkName('switchName', out[col][pos])
      if (!checked.ok) return checked
      out[col][pos] = checked.name
    }
  }
  return { ok: true, names: out }
}

// The patrol interval a save stores: whole minutes, an emptied field its default.
export function savedPatrolInterval(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) && v >= 1 ? Math.trunc(v) : 15
}

// The save's map: the three switches as 1 or 0, the rest as the form holds it.
export function lightSavePayload(form: LightForm): SaveLightSettingsParams {
  const flag = (v: boolean): Flag => (v ? 1 : 0)
  return {
    enabled: flag(form.enabled),
    autoOnWhenBoot: flag(form.autoOnWhenBoot),
    patrolEnabled: flag(form.patrolEnabled),
    offDelayMinutes: form.offDelayMinutes,
    patrolInterval: savedPatrolInterval(form.patrolInterval),
    switchNames: deepCopy(form.switchNames),
    col1: deepCopy(form.col1),
    col2: deepCopy(form.col2),
    col3: deepCopy(form.col3),
    col4: deepCopy(form.col4),
    col5: deepCopy(form.col5),
    col6: deepCopy(form.col6),
  }
}

// Ticking adds the position once; unticking removes every occurrence.
export function withPosition(list: readonly string[], pos: string, on: boolean): string[] {
  if (on) return list.includes(pos) ? [...list] : [...list, pos]
  return list.filter((p) => p !== pos)
}

// Which optional columns the switch tables show.
export function visibleColumns(form: Pick<LightForm, 'autoOnWhenBoot' | 'offDelayMinutes'>): {
  autoOn: boolean
  autoOff: boolean
} {
  return { autoOn: form.autoOnWhenBoot, autoOff: form.offDelayMinutes >= 0 }
}
