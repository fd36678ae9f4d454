// The sub-control tab's texts and form rules. Account and terminal times are Unix seconds.
import { checkName, type NameKind } from './names'

import { dateTimeText, timeText } from './time'

export interface SubAccount {
  id: string
  username: string
  displayName?: string
  enabled: boolean
  createdAt?: number
  lastLoginAt?: number
  lastLoginIP?: string
}

export interface SubTerminal {
  name?: string
  ip: string
  connectedAt?: number
  accountId?: string
  accountName?: string
}

export interface RoomGroupChoice {
  id: string
  name: string
  rooms: string[]
}

// The texts of one kind's permission panel.
export interface PermissionTexts {
  roomHint: string
  groupHint: string
  noRooms: string
  noGroups: string
}

function chars(text: string): number {
  return Array.from(text).length
}

// Each rule answers the text the form shows, or null when the value passes.
export type Rule = (value: string) => string | null

function lengthRule(required: string, min: number, max: number, tooLong: string): Rule {
  return (value) => {
    if (!value) return required
    const n = chars(value)
    return n < min || n > max ? tooLong : null
  }
}

// Names are checked as they are saved: trimmed.
const nameRule =
  (kind: NameKind): Rule =>
  (value) => {
    const c = checkName(kind, value)
    return c.ok ? null : c.error
  }

export const usernameRule: Rule = nameRule('username')
export const displayNameRule: Rule = nameRule('displayName')
// 4 and 5 characters pass here; the program asks for 6 and its refusal is shown.
export const passwordRule: Rule = lengthRule('请输入密码', 4, 64, '密码长度4-64个字符')
export const newPasswordRule: Rule = lengthRule('请输入新密码', 4, 64, '密码长度4-64个字符')

export function confirmPasswordRule(newPassword: string): Rule {
  return (value) => {
    if (!value) return '请确认密码'
    return value === newPassword ? null : '两次输入的密码不一致'
  }
}

// "59秒", "1分钟", "1小时0分", "1天0小时"; "--" without a connection time.
export function onlineDuration(connectedAt: number | null | undefined, nowMs: number): string {
  if (typeof connectedAt !== 'number' || !Number.isFinite(connectedAt) || connectedAt <= 0) return '--'
  const secs = Math.max(0, Math.floor(nowMs / 1000 - connectedAt))
  if (secs < 60) return `${secs}秒`
  if (secs < 3600) return `${Math.floor(secs / 60)}分钟`
  if (secs < 86400) return `${Math.floor(secs / 3600)}小时${Math.floor((secs % 3600) / 60)}分`
  return `${Math.floor(secs / 86400)}天${Math.floor((secs % 86400) / 3600)}小时`
}

function validSeconds(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v) && v > 0
}

export function lastLoginText(lastLoginAt: number | null | undefined): string {
  return validSeconds(lastLoginAt) ? dateTimeText(new Date(lastLoginAt * 1000)) : '从未登录'
}

export function connectedTimeText(connectedAt: number | null | undefined): string {
  return validSeconds(connectedAt) ? timeText(new Date(connectedAt * 1000)) : '--'
}

export function terminalTitle(t: SubTerminal): string {
  return t.name || t.accountName || '副中控端'
}

export function terminalAccountText(t: SubTerminal, accounts: readonly SubAccount[]): string {
  const a = t.accountId ? accounts.find((x) => x.id === t.accountId) : undefined
  return a ? a.username : '未认证'
}

export function accountOnline(account: SubAccount, terminals: readonly SubTerminal[]): boolean {
  return terminals.some((t) => t.accountId === account.id)
}

export function deleteConfirmText(username: string): string {
  return `确定要删除账户 "${username}" 吗？删除后该账户将无法登录，已连接的客户端将被断开。`
}

export function kickConfirmText(t: SubTerminal): string {
  return `确定要断开 ${t.accountName || t.ip} 的连接吗？`
}

// A refusal as the toast shows it: the operation's prefix and the program's text.
export function failureText(prefix: string, answer: { success?: unknown; error?: unknown } | null | undefined): string {
  const error = answer && typeof answer.error === 'string' && answer.error !== '' ? answer.error : '未知错误'
  return prefix + error
}

export function thrownText(prefix: string, e: unknown): string {
  return prefix + (e instanceof Error ? e.message : String(e))
}

// A group without rooms shows 0 and cannot be opened.
export function groupRoomCount(g: RoomGroupChoice): number {
  return Array.isArray(g.rooms) ? g.rooms.length : 0
}

export function asList(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((e): e is string => typeof e === 'string') : []
}
