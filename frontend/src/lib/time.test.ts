import { describe, expect, it } from 'vitest'
import { clockText, dateTimeText, timeText } from './time'

describe('the pages\' one date and time form', () => {
  it.each([
    [new Date(2026, 11, 17, 11, 3, 7), '2026/12/17 11:03:07', '11:03:07', '12月17日 星期四 11:03'],
    [new Date(2026, 0, 5, 9, 3, 7), '2026/1/5 09:03:07', '09:03:07', '1月5日 星期一 09:03'],
    [new Date(2026, 11, 16, 9, 5, 0), '2026/12/16 09:05:00', '09:05:00', '12月16日 星期三 09:05'],
    [new Date(2025, 5, 1, 0, 0, 0), '2025/6/1 00:00:00', '00:00:00', '6月1日 星期日 00:00'],
    [new Date(2025, 5, 1, 23, 59, 59), '2025/6/1 23:59:59', '23:59:59', '6月1日 星期日 23:59'],
  ])('%s', (d, dateTime, time, clock) => {
    expect(dateTimeText(d)).toBe(dateTime)
    expect(timeText(d)).toBe(time)
    expect(clockText(d)).toBe(clock)
  })

})
