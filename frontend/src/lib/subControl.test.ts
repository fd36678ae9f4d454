import { describe, expect, it } from 'vitest'
import {
  accountOnline,
  confirmPasswordRule,
  connectedTimeText,
  deleteConfirmText,
  failureText,
  kickConfirmText,
  lastLoginText,
  newPasswordRule,
  onlineDuration,
  passwordRule,
  terminalAccountText,
  terminalTitle,
  thrownText,
  usernameRule,
  displayNameRule,
  type SubAccount,
} from './subControl'
import { dateTimeText, timeText } from './time'

describe('onlineDuration', () => {
  const connectedAt = 1_700_000_000
  it.each([
    [0, '0秒'],
    [59, '59秒'],
    [60, '1分钟'],
    [3599, '59分钟'],
    [3600, '1小时0分'],
    [3600 + 25 * 60 + 59, '1小时25分'],
    [86399, '23小时59分'],
    [86400, '1天0小时'],
    [2 * 86400 + 5 * 3600, '2天5小时'],
    // a connection time a little ahead of the page's clock
    [-3, '0秒'],
  ])('%i seconds after the connection read %s', (elapsed, want) => {
    expect(onlineDuration(connectedAt, (connectedAt + elapsed) * 1000 + 999)).toBe(want)
  })

  it.each([[undefined], [null], [0], [Number.NaN]])('shows "--" for a connection time of %j', (t) => {
    expect(onlineDuration(t as number, Date.now())).toBe('--')
  })
})

describe('times in Unix seconds', () => {
  it.each([[undefined], [0], [null]])('a last login of %j reads 从未登录', (t) => {
    expect(lastLoginText(t as number)).toBe('从未登录')
  })

  it('shows a last login in seconds as its own date, not 1970', () => {
    const at = 1_760_000_000
    expect(lastLoginText(at)).toBe(dateTimeText(new Date(at * 1000)))
    expect(lastLoginText(at)).toContain('2025')
  })

  it('shows the connection time of day', () => {
    const at = 1_760_000_000
    expect(connectedTimeText(at)).toBe(timeText(new Date(at * 1000)))
    expect(connectedTimeText(undefined)).toBe('--')
  })
})

describe('form rules', () => {
  it.each([
    [usernameRule, '', '请输入用户名'],
    [usernameRule, 'ab', '用户名长度3-32个字符'],
    [usernameRule, 'abc', null],
    [usernameRule, '前台甲', null],
    [usernameRule, 'a'.repeat(32), null],
    [usernameRule, 'a'.repeat(33), '用户名长度3-32个字符'],
    // blanks around a name are not part of it
    [usernameRule, '   ', '请输入用户名'],
    [usernameRule, ' ab  ', '用户名长度3-32个字符'],
    [displayNameRule, '', null],
    [displayNameRule, '前'.repeat(32), null],
    [displayNameRule, '前'.repeat(33), '显示名称最多32个字符'],
    [passwordRule, '', '请输入密码'],
    [passwordRule, 'abc', '密码长度4-64个字符'],
    // 4 and 5 pass here; the program asks for 6
    [passwordRule, 'abcd', null],
    [passwordRule, 'abcde', null],
    [passwordRule, 'x'.repeat(64), null],
    [passwordRule, 'x'.repeat(65), '密码长度4-64个字符'],
    [newPasswordRule, '', '请输入新密码'],
    [newPasswordRule, 'abc', '密码长度4-64个字符'],
    [newPasswordRule, 'abcdef', null],
  ])('%#: %j gives %j', (rule, value, want) => {
    expect(rule(value)).toBe(want)
  })

  it('counts characters, not UTF-16 units', () => {
    // three characters outside the basic plane are six UTF-16 units
    expect(usernameRule('😀😀😀')).toBeNull()
    expect(usernameRule('😀😀')).toBe('用户名长度3-32个字符')
  })

  it.each([
    ['secret1', '', '请确认密码'],
    ['secret1', 'secret2', '两次输入的密码不一致'],
    ['secret1', 'secret1', null],
  ])('new password %j confirmed by %j gives %j', (pw, confirm, want) => {
    expect(confirmPasswordRule(pw)(confirm)).toBe(want)
  })
})

describe('texts', () => {
  const accounts: SubAccount[] = [{ id: 'a1', username: 'front', enabled: true }]

  it.each([
    [{ name: '前台', accountName: 'front', ip: '1.2.3.4' }, '前台'],
    [{ name: '', accountName: 'front', ip: '1.2.3.4' }, 'front'],
    [{ ip: '1.2.3.4' }, '副中控端'],
  ])('terminal %j is titled %s', (t, want) => {
    expect(terminalTitle(t)).toBe(want)
  })

  it.each([
    [{ ip: '1.2.3.4', accountId: 'a1' }, 'front'],
    [{ ip: '1.2.3.4', accountId: 'gone' }, '未认证'],
    [{ ip: '1.2.3.4' }, '未认证'],
  ])('terminal %j shows the account %s', (t, want) => {
    expect(terminalAccountText(t, accounts)).toBe(want)
  })

  it('an account is online while a terminal carries its id', () => {
    expect(accountOnline(accounts[0], [{ ip: 'x', accountId: 'a1' }])).toBe(true)
    expect(accountOnline(accounts[0], [{ ip: 'x', accountId: 'a2' }, { ip: 'y' }])).toBe(false)
  })

  it('builds the confirmation texts', () => {
    expect(deleteConfirmText('front')).toBe('确定要删除账户 "front" 吗？删除后该账户将无法登录，已连接的客户端将被断开。')
    expect(kickConfirmText({ ip: '10.0.0.5', accountName: 'front' })).toBe('确定要断开 front 的连接吗？')
    expect(kickConfirmText({ ip: '10.0.0.5' })).toBe('确定要断开 10.0.0.5 的连接吗？')
  })

  it.each([
    [{ success: false, error: '密码长度至少6位' }, '创建失败: 密码长度至少6位'],
    [{ success: false, error: '' }, '创建失败: 未知错误'],
    [{ success: false }, '创建失败: 未知错误'],
    [null, '创建失败: 未知错误'],
  ])('refusal %j reads %s', (answer, want) => {
    expect(failureText('创建失败: ', answer)).toBe(want)
  })

  it('a thrown failure shows its message', () => {
    expect(thrownText('删除失败: ', new Error('connection closed'))).toBe('删除失败: connection closed')
  })
})
