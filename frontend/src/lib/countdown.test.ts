import { describe, expect, it } from 'vitest'
import { PollSequence, buildCountdownMap, countdownText, keepUnchanged, patrolClock } from './countdown'

describe('countdownText', () => {
  it.each([
    [{ seconds: 125, totalSeconds: 0, type: 'offline' as const }, '下机关机: 2分5秒'],
    [{ seconds: 59, totalSeconds: 0, type: 'offline' as const }, '下机关机: 0分59秒'],
    [{ seconds: 3 * 3600 + 10 * 60, totalSeconds: 4 * 3600, type: 'timed' as const }, '定时关机: 3小时10分钟'],
    [{ seconds: 40 * 60 + 30, totalSeconds: 3600, type: 'timed' as const }, '定时关机: 40分钟'],
    [{ seconds: 3600, totalSeconds: 3600, type: 'timed' as const }, '定时关机: 1小时0分钟'],
    [{ seconds: 0, totalSeconds: 3600, type: 'timed' as const }, null],
    [null, null],
  ])('%j -> %s', (c, text) => {
    expect(countdownText(c)).toBe(text)
  })
})

describe('buildCountdownMap', () => {
  it('lets an idle shutdown with time left hide the timed countdown of its room', () => {
    const map = buildCountdownMap(
      [
        { roomNo: '101', remainingSeconds: 7200, totalSeconds: 10800 },
        { roomNo: '102', remainingSeconds: 600, totalSeconds: 3600 },
      ],
      [
        { roomNo: '101', remainingSeconds: 90 },
        { roomNo: '102', remainingSeconds: 0 },
        { roomNo: '201', remainingSeconds: 30 },
      ],
    )
    expect(map).toEqual({
      '101': { seconds: 90, totalSeconds: 0, type: 'offline' },
      '102': { seconds: 600, totalSeconds: 3600, type: 'timed' },
      '201': { seconds: 30, totalSeconds: 0, type: 'offline' },
    })
  })

  it('takes lists that are not lists as empty', () => {
    expect(buildCountdownMap(null, { roomNo: '1' })).toEqual({})
  })
})

describe('patrolClock', () => {
  it.each([
    [0, '--:--'],
    [-4, '--:--'],
    [5, '00:05'],
    [903, '15:03'],
    [125, '02:05'],
    [59.9, '00:59'],
    [6000, '100:00'],
  ])('%d -> %s', (s, text) => expect(patrolClock(s)).toBe(text))
})

describe('PollSequence', () => {
  it('drops an answer older than the last applied one', () => {
    const seq = new PollSequence()
    const first = seq.next()
    const second = seq.next()
    expect(seq.accept(second)).toBe(true)
    expect(seq.accept(first)).toBe(false)
    expect(seq.accept(seq.next())).toBe(true)
  })
})

describe('keepUnchanged', () => {
  const timed = (seconds: number) => ({ seconds, totalSeconds: 3600, type: 'timed' as const })

  it('answers the previous map when nothing moved', () => {
    const previous = { '101': timed(60) }
    expect(keepUnchanged(previous, { '101': timed(60) })).toBe(previous)
    const empty = {}
    expect(keepUnchanged(empty, {})).toBe(empty)
  })

  it('keeps the entries that did not move and takes the others', () => {
    const previous = { '101': timed(60), '102': timed(30) }
    const next = keepUnchanged(previous, { '101': timed(60), '102': timed(29), '103': timed(5) })
    expect(next).not.toBe(previous)
    expect(next['101']).toBe(previous['101'])
    expect(next['102']).toEqual(timed(29))
    expect(Object.keys(next)).toEqual(['101', '102', '103'])
  })

  it('a room whose countdown ended drops out', () => {
    const previous = { '101': timed(1), '102': timed(30) }
    const next = keepUnchanged(previous, { '102': timed(30) })
    expect(next).toEqual({ '102': timed(30) })
    expect(next['102']).toBe(previous['102'])
  })
})
