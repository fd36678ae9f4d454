import { describe, expect, it } from 'vitest'
import { computerLabel, computerNumber, computersByRoom, computersOf } from './computers'

describe('computer numbers and labels', () => {
  it.each([
    ['PC012', '12', '12'],
    ['A1-B2', '12', '12'],
    ['PC-000', '0', '0'],
    ['PC000', '0', '0'],
    ['PC-001', '1', '1'],
    ['a0b1c2', '12', '12'],
    ['12-34', '1234', '1234'],
    ['前台', '', '前台'],
    // More digits than a double holds exactly.
    ['PC12345678901234567890', '12345678901234567890', '12345678901234567890'],
  ])('%s: number %j, label %j', (name, n, label) => {
    expect(computerNumber(name)).toBe(n)
    expect(computerLabel(name)).toBe(label)
  })

  it('shows the whole name while full names are asked for', () => {
    expect(computerLabel('PC-012', true)).toBe('PC-012')
    expect(computerLabel('前台', true)).toBe('前台')
  })
})

describe('computersByRoom', () => {
  const bindings = { 'PC-001': '101', 'PC-002': '101', 'PC-011': '201' }

  it('groups the computers by room with their presence', () => {
    const map = computersByRoom(bindings, (n) => n === 'PC-002')
    expect(computersOf(map, '101')).toEqual([
      { name: 'PC-001', online: false },
      { name: 'PC-002', online: true },
    ])
    expect(computersOf(map, '201')).toEqual([{ name: 'PC-011', online: false }])
    expect(computersOf(map, '999')).toEqual([])
    expect(computersOf(map, '999')).toBe(computersOf(new Map(), '1'))
  })

  it('keeps the list of a room whose computers did not change', () => {
    const before = computersByRoom(bindings, () => false)
    const after = computersByRoom(bindings, (n) => n === 'PC-011', before)
    expect(computersOf(after, '101')).toBe(computersOf(before, '101'))
    expect(computersOf(after, '201')).not.toBe(computersOf(before, '201'))
    expect(computersOf(after, '201')).toEqual([{ name: 'PC-011', online: true }])
  })
})
