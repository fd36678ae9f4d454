import { describe, expect, it } from 'vitest'
import type { LogEntry } from '@/bridge'
import { deviceLabel, filterLogs, isLightDevice, operatorsOf, withPushedEntry } from './oplog'

const entry = (roomNo: string, operator: string, action: string, deviceType = '空调'): LogEntry => ({
  time: '12-31 23:59:59',
  deviceType,
  roomNo,
  operator,
  action,
})

describe('log filters', () => {
  const logs = [
    entry('101', '中控端', '开机'),
    entry('L1', '中控端', 'Main灯开启', '灯光'),
    entry('vip2', '遥控3号', '关机'),
    entry('', '副中控(前台)', ''),
  ]
  it.each([
    ['nothing', '', '', ['101', 'L1', 'vip2', '']],
    ['upper-case search matches lower-case room numbers', 'VIP', '', ['vip2']],
    ['search in the action', 'main', '', ['L1']],
    ['operator alone', '', '中控端', ['101', 'L1']],
    ['operator and search together', '1', '中控端', ['101', 'L1']],
    ['both, nothing passes', '关机', '中控端', []],
    ['operator must match exactly', '', '中控', []],
  ])('%s', (_n, search, operator, rooms) => {
    expect(filterLogs(logs, search, operator).map((e) => e.roomNo)).toEqual(rooms)
  })
})

describe('operators and the cap', () => {
  it('lists distinct non-empty operators in first-occurrence order', () => {
    expect(operatorsOf([entry('1', 'B', ''), entry('2', '', ''), entry('3', 'A', ''), entry('4', 'B', '')])).toEqual(['B', 'A'])
  })

  it('a pushed entry goes first and the oldest drops out; its operator goes with it', () => {
    const full = Array.from({ length: 200 }, (_, i) => entry(String(i), i === 199 ? '遥控9号' : '中控端', ''))
    const after = withPushedEntry(full, entry('new', '副中控(A)', ''))
    expect(after).toHaveLength(200)
    expect(after[0].roomNo).toBe('new')
    expect(after[199].roomNo).toBe('198')
    expect(operatorsOf(after)).toEqual(['副中控(A)', '中控端'])
  })
})

it.each([
  ['', '空调', false],
  ['空调', '空调', false],
  ['灯光', '灯光', true],
  [undefined, '空调', false],
])('device type %j shows %s', (type, label, light) => {
  expect(deviceLabel(type)).toBe(label)
  expect(isLightDevice(type)).toBe(light)
})
