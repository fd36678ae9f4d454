import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { debounce } from './debounce'

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('debounce', () => {
  it('runs once 500 ms after the last of two changes 300 ms apart', () => {
    const fn = vi.fn()
    const d = debounce(fn, 500)
    d.schedule()
    vi.advanceTimersByTime(300)
    d.schedule()
    vi.advanceTimersByTime(499)
    expect(fn).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(fn).toHaveBeenCalledTimes(1)
  })

  it('flush runs a pending call at once and only once', () => {
    const fn = vi.fn()
    const d = debounce(fn, 500)
    d.flush()
    expect(fn).not.toHaveBeenCalled()
    d.schedule()
    d.flush()
    expect(fn).toHaveBeenCalledTimes(1)
    vi.advanceTimersByTime(1000)
    expect(fn).toHaveBeenCalledTimes(1)
  })
})
