import { describe, expect, it } from 'vitest'
import { checkName, type NameKind } from './names'

describe('checkName', () => {
  it.each<[NameKind, unknown, ReturnType<typeof checkName>]>([
    ['roomNo', ' 101 ', { ok: true, name: '101' }],
    ['roomNo', '   ', { ok: false, error: '房间号不能为空' }],
    ['roomNo', '包'.repeat(20), { ok: true, name: '包'.repeat(20) }],
    ['roomNo', '包'.repeat(21), { ok: false, error: '房间号最多20个字符' }],
    ['groupName', '\t', { ok: false, error: '请输入分组名称' }],
    ['groupName', 'x'.repeat(21), { ok: false, error: '分组名称最多20个字符' }],
    // three blanks are no user name at all
    ['username', '   ', { ok: false, error: '请输入用户名' }],
    ['username', ' ab ', { ok: false, error: '用户名长度3-32个字符' }],
    ['username', ' abc ', { ok: true, name: 'abc' }],
    ['username', 'a'.repeat(33), { ok: false, error: '用户名长度3-32个字符' }],
    ['displayName', '  ', { ok: true, name: '' }],
    ['displayName', '前'.repeat(33), { ok: false, error: '显示名称最多32个字符' }],
    ['switchName', ' 主灯 ', { ok: true, name: '主灯' }],
    ['switchName', '灯'.repeat(11), { ok: false, error: '开关名称最多10个字符' }],
    // an emoji counts as one character
    ['switchName', '💡'.repeat(10), { ok: true, name: '💡'.repeat(10) }],
    ['displayName', undefined, { ok: true, name: '' }],
  ])('%s %j: %j', (kind, raw, want) => {
    expect(checkName(kind, raw)).toEqual(want)
  })
})
