import { describe, expect, it } from 'vitest'
import { SuppressionWindows } from './suppression'

describe('SuppressionWindows', () => {
  it('is open until closed or 3 s have passed', () => {
    const w = new SuppressionWindows()
    w.open('101', 0)
    expect(w.isOpen('101', 2999)).toBe(true)
    expect(w.isOpen('101', 3000)).toBe(false)
    expect(w.isOpen('102', 10)).toBe(false)
  })

  it('an older command cannot close a newer window of the same room', () => {
    const w = new SuppressionWindows()
    const first = w.open('101', 0)
    const second = w.open('101', 2100)
    w.close('101', first)
    expect(w.isOpen('101', 2200)).toBe(true)
    w.close('101', second)
    expect(w.isOpen('101', 2200)).toBe(false)
  })

  it('follows a renamed room', () => {
    const w = new SuppressionWindows()
    const t = w.open('101', 0)
    w.rename('101', '110')
    expect(w.isOpen('101', 1)).toBe(false)
    expect(w.isOpen('110', 1)).toBe(true)
    w.close('110', t)
    expect(w.isOpen('110', 1)).toBe(false)
  })
})
