import { describe, expect, it } from 'vitest'
import type { LogEntry } from '@/bridge'
import { LogBook, deviceLabel, filterLogs, isLightDevice, operatorsOf, readLogEntry, rowsInView } from './oplog'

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
    const book = new LogBook()
    book.replace(Array.from({ length: 200 }, (_, i) => entry(String(i), i === 199 ? '遥控9号' : '中控端', '')))
    const keys = book.snapshot().map((e) => e.key)
    book.push(entry('new', '副中控(A)', ''))
    const after = book.snapshot()
    expect(after).toHaveLength(200)
    expect(after[0].roomNo).toBe('new')
    expect(after[199].roomNo).toBe('198')
    expect(operatorsOf(after)).toEqual(['副中控(A)', '中控端'])
    // Each entry keeps its key as it moves down; the new one has a key of its own.
    expect(after.slice(1).map((e) => e.key)).toEqual(keys.slice(0, 199))
    expect(keys).not.toContain(after[0].key)
  })
})

describe('readLogEntry', () => {
  it.each([
    [entry('101', '中控端', '开机'), entry('101', '中控端', '开机')],
    [{ time: 't', roomNo: 'L1', operator: 'o', action: 'a' }, { time: 't', deviceType: '', roomNo: 'L1', operator: 'o', action: 'a' }],
    [{ ...entry('101', '中控端', '开机'), extra: 1 }, entry('101', '中控端', '开机')],
    [[], null],
    [null, null],
    ['开机', null],
    [{ roomNo: 5, operator: {} }, null],
    [{ ...entry('101', '中控端', '开机'), roomNo: 101 }, null],
    [{ ...entry('101', '中控端', '开机'), deviceType: 1 }, null],
  ])('%j reads as %j', (raw, want) => {
    expect(readLogEntry(raw)).toEqual(want)
  })

  it('a list and a push skip what is not an entry', () => {
    const book = new LogBook()
    book.replace([entry('1', 'a', ''), [], { roomNo: 5, operator: {} }, entry('2', 'b', '')])
    expect(book.push([])).toBe(false)
    expect(book.push({ roomNo: 5, operator: {} })).toBe(false)
    expect(book.snapshot().map((e) => e.roomNo)).toEqual(['1', '2'])
    book.replace(null)
    expect(book.snapshot()).toEqual([])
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

describe('rowsInView', () => {
  it.each([
    // count, scrollTop, view height, row height -> start, end
    [200, 0, 380, 38, 0, 19],
    [200, 380, 380, 38, 2, 29],
    [200, 7600, 380, 38, 192, 200],
    [5, 0, 380, 38, 0, 5],
    [0, 0, 380, 38, 0, 0],
    [200, 0, 0, 38, 0, 200],
    [200, -50, 380, 38, 0, 19],
  ])('%i rows, top %i, view %i, rows of %i: %i..%i', (count, top, view, row, start, end) => {
    expect(rowsInView(count, top, view, row)).toEqual({ start, end })
  })
})
