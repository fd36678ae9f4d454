import { describe, expect, it } from 'vitest'
import { computerLabel, computerNumber } from './computers'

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
