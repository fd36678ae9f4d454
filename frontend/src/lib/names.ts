// The names the page saves: trimmed, and held to a length the program and the backend keep. Each
// kind's rule texts are what the page shows when a name breaks it.

export type NameKind = 'roomNo' | 'groupName' | 'username' | 'displayName' | 'switchName'

export interface NameRule {
  min: number
  max: number
  // Shown for an empty name where one is needed.
  empty: string
  // Shown for a name outside min..max.
  length: string
}

// The program holds the same maxima (src/app/names.h) and refuses a longer name.
export const NAME_RULES: Readonly<Record<NameKind, NameRule>> = {
  roomNo: { min: 1, max: 20, empty: '房间号不能为空', length: '房间号最多20个字符' },
  groupName: { min: 1, max: 20, empty: '请输入分组名称', length: '分组名称最多20个字符' },
  username: { min: 3, max: 32, empty: '请输入用户名', length: '用户名长度3-32个字符' },
  displayName: { min: 0, max: 32, empty: '', length: '显示名称最多32个字符' },
  switchName: { min: 0, max: 10, empty: '', length: '开关名称最多10个字符' },
}

// Characters as a person counts them: a Chinese character or an emoji is one.
export function nameLength(text: string): number {
  return Array.from(text).length
}

export type NameCheck = { ok: true; name: string } | { ok: false; error: string }

// The name as it is saved (trimmed), or the rule it breaks.
export function checkName(kind: NameKind, raw: unknown): NameCheck {
  const rule = NAME_RULES[kind]
  const name = typeof raw === 'string' ? raw.trim() : ''
  if (name === '' && rule.min > 0) return { ok: false, error: rule.empty }
  const n = nameLength(name)
  if (n < rule.min || n > rule.max) return { ok: false, error: rule.length }
  return { ok: true, name }
}
