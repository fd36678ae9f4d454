import type { RoomSettingRecord } from '@/bridge'

export const DEFAULT_ROOM_RULES: Readonly<RoomSettingRecord> = {
  minOnlineCount: 1,
  minOnlineEnabled: 0,
  disableStartTime: '',
  disableEndTime: '',
  disablePeriodEnabled: 0,
  disabled: 0,
  remoteControlDisabled: 0,
  autoShutdownHours: 0,
}

export function rulesOrDefaults(rules: Partial<RoomSettingRecord> | undefined): RoomSettingRecord {
  return { ...DEFAULT_ROOM_RULES, ...(rules ?? {}) }
}

// What is stored: every field present, and a minimum online count of 0 is stored as 1.
export function rulesForSave(rules: Partial<RoomSettingRecord>): RoomSettingRecord {
  const out: RoomSettingRecord = { ...DEFAULT_ROOM_RULES }
  for (const key of Object.keys(DEFAULT_ROOM_RULES) as (keyof RoomSettingRecord)[]) {
    const v = rules[key]
    if (v !== undefined && v !== null) (out as Record<keyof RoomSettingRecord, unknown>)[key] = v
  }
  if (!out.minOnlineCount) out.minOnlineCount = 1
  return out
}

function ruleMap(v: unknown): Record<string, Partial<RoomSettingRecord>> {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return {}
  const out: Record<string, Partial<RoomSettingRecord>> = {}
  for (const [roomNo, rules] of Object.entries(v)) {
    if (rules && typeof rules === 'object' && !Array.isArray(rules)) out[roomNo] = rules as Partial<RoomSettingRecord>
  }
  return out
}

// Each room's rules: those the program holds, else those stored; every field present.
export function mergeRoomRules(held: unknown, stored: unknown): Record<string, RoomSettingRecord> {
  const fromProgram = ruleMap(held)
  const fromDatabase = ruleMap(stored)
  const out: Record<string, RoomSettingRecord> = {}
  for (const roomNo of new Set([...Object.keys(fromDatabase), ...Object.keys(fromProgram)])) {
    out[roomNo] = rulesOrDefaults(fromProgram[roomNo] ?? fromDatabase[roomNo])
  }
  return out
}
