import { describe, expect, it } from 'vitest'
import { deviceName } from './deviceName'

const sw = (device_name: string) => device_name

describe('deviceName', () => {
  // The lights page: the first switch's name, else the room name; a name whose first word is
  // empty stays whole.
  it.each([
    ['first word of the first switch', [sw('包间101 1-2号')], '包间', '包间101'],
    ['a name that starts with a blank stays whole', [sw('  大厅 灯')], 'x', '  大厅 灯'],
    ['a room name that starts with a blank stays whole', [], ' 二楼 东', ' 二楼 东'],
    ['room name without switches', [], 'VIP 301', 'VIP'],
    ['room name when the switch has no name', [sw('')], '二楼 东', '二楼'],
    ['a blank name stays whole', [sw('   ')], 'x', '   '],
  ])('%s', (_n, switches, name, expected) => {
    expect(deviceName([switches[0], name])).toBe(expected)
  })

  // The air-conditioning table: the room name trimmed, "未命名" when nothing is left.
  it.each([
    ['包间101 1-2号', '包间101'],
    ['VIP', 'VIP'],
    ['  ', '未命名'],
    ['', '未命名'],
  ])('device name of %j', (name, device) => expect(deviceName([name], { trim: true, fallback: '未命名' })).toBe(device))
})
