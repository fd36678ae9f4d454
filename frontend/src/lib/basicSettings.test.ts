import { describe, expect, it } from 'vitest'
import { cafeName, displayTextToSave } from './basicSettings'

describe('displayTextToSave', () => {
  it.each([
    ['星际网咖', { text: '星际网咖' }],
    ['  A区12号机  ', { text: 'A区12号机' }],
    ['', { error: '客户端显示文字不能为空' }],
    ['   ', { error: '客户端显示文字不能为空' }],
    ['\t\n', { error: '客户端显示文字不能为空' }],
    [null, { error: '客户端显示文字不能为空' }],
  ])('%j gives %j', (text, want) => {
    expect(displayTextToSave(text)).toEqual(want)
  })
})

describe('cafeName', () => {
  it.each([
    ['星际网咖', '配置网吧', '星际网咖'],
    ['', '配置网吧', '配置网吧'],
    [null, '配置网吧', '配置网吧'],
    [undefined, undefined, ''],
  ])('nickname %j and configured name %j show %j', (nickname, netbarName, want) => {
    expect(cafeName(nickname, netbarName)).toBe(want)
  })
})
