import { describe, expect, it } from 'vitest'
import { clientTotalFromInput } from './clientTotal'

describe('clientTotalFromInput', () => {
  it.each([
    ['12', 12],
    [' 7 ', 7],
    ['0', 0],
    ['', 0],
    ['abc', 0],
    ['-3', null],
    ['8.9', 8],
    ['3.9', 3],
  ])('%j -> %s', (text, total) => expect(clientTotalFromInput(text)).toBe(total))
})
