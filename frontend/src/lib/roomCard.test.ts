import { describe, expect, it } from 'vitest'
import { reported } from './reported'
import {
  cardFanLabel,
  cardModeLabel,
  cardStateFrom,
  exclusiveRule,
  minOnlineLimit,
  modeFigure,
  rulesDisabled,
  rulesFormFrom,
  rulesFromForm,
  stepTemperature,
  tempButtonsDisabled,
  unitName,
  type CardState,
} from './roomCard'

describe('unitName', () => {
  it.each([
    ['101空调', '101'],
    ['包间 101 空调 ', '包间 101'],
    ['大厅A区空调插座', '大厅A区'],
    ['空调', '空调'],
    [' 空调插座', ' 空调插座'],
    ['空调101', '空调101'],
    ['', ''],
  ])('%j -> %j', (name, unit) => expect(unitName(name)).toBe(unit))
})

const base: CardState = { setTemp: 25, roomTemp: null, minTemp: 16, maxTemp: 30, power: 'on', mode: 'cool', fan: 'auto', offline: false }

describe('cardStateFrom', () => {
  it('fills the defaults of a bare room', () => {
    expect(cardStateFrom({})).toEqual({ ...base, power: 'off', offline: false })
  })

  it('takes defaultTemp without a set temperature and counts isOnline false as offline', () => {
    expect(cardStateFrom({ defaultTemp: 22, isOnline: false, currentTemp: 27, minTemp: 18, maxTemp: 28 })).toMatchObject({
      setTemp: 22,
      roomTemp: 27,
      minTemp: 18,
      maxTemp: 28,
      offline: true,
    })
  })

  it('keeps the shown mode and fan when a later change has none', () => {
    const shown = { ...base, mode: 'heat', fan: 'high' }
    expect(cardStateFrom({ power: 'on', mode: reported(''), fan: reported('') }, shown)).toMatchObject({ mode: 'heat', fan: 'high' })
    expect(cardStateFrom({ power: 'on', mode: 'dry', fan: 'low' }, shown)).toMatchObject({ mode: 'dry', fan: 'low' })
  })
})

describe('stepTemperature', () => {
  it.each([
    [25, 1, 26],
    [25, -1, 24],
    [30, 1, null],
    [16, -1, null],
    [25.4, 1, 26],
    [31, 1, 30],
  ])('%d %+d -> %s', (t, d, next) => expect(stepTemperature(t, d, 16, 30)).toBe(next))
})

describe('temperature buttons and figures', () => {
  it.each([
    ['on and cool', {}, true, { down: false, up: false }],
    ['at the upper bound', { setTemp: 30 }, true, { down: false, up: true }],
    ['at the lower bound', { setTemp: 16 }, true, { down: true, up: false }],
    ['off', { power: 'off' }, true, { down: true, up: true }],
    ['offline', { offline: true }, true, { down: true, up: true }],
    ['link down', {}, false, { down: true, up: true }],
    ['dry', { mode: 'dry' }, true, { down: true, up: true }],
    ['auto', { mode: 'auto' }, true, { down: true, up: true }],
    ['fan only', { mode: 'fan_only' }, true, { down: true, up: true }],
    ['heat', { mode: 'heat' }, true, { down: false, up: false }],
  ])('%s', (_, change, connected, disabled) => {
    expect(tempButtonsDisabled({ ...base, ...change }, connected)).toEqual(disabled)
  })

  it.each([
    ['auto', { text: '自动', hint: '智能调节' }],
    ['fan_only', { text: '送风', hint: '无需调温' }],
    ['dry', { text: '除湿', hint: '智能除湿' }],
    ['cool', null],
    ['heat', null],
  ])('%s figure', (mode, figure) => expect(modeFigure(mode)).toEqual(figure))
})

describe('labels', () => {
  it.each([
    ['auto', '自动'],
    ['fan', '送风'],
    ['fan_only', '送风'],
    ['heat_cool', '未知'],
    ['', '未知'],
  ])('mode %s', (v, l) => expect(cardModeLabel(v)).toBe(l))

  it.each([
    ['自动', '自动'],
    ['低风', '低速'],
    ['middle', '中速'],
    ['高', '高速'],
    ['turbo', 'turbo'],
    ['', '未知'],
  ])('fan %s', (v, l) => expect(cardFanLabel(v)).toBe(l))
})

describe('rules', () => {
  it.each([
    [{ disablePeriodEnabled: 1, disableStartTime: '02:00', disableEndTime: '08:00' }, true],
    [{ disablePeriodEnabled: 1, disableStartTime: '02:00', disableEndTime: '' }, false],
    [{ disablePeriodEnabled: 0, disableStartTime: '02:00', disableEndTime: '08:00' }, false],
    [{ remoteControlDisabled: 1 }, true],
    [{}, false],
  ])('rule mark of %j disabled: %s', (r, disabled) => expect(rulesDisabled(r as any)).toBe(disabled))

  it('reads flags only when they are 1 and defaults the count to 1', () => {
    expect(rulesFormFrom({ minOnlineEnabled: 2 as any, minOnlineCount: 0, remoteControlDisabled: 1 })).toEqual({
      minOnlineEnabled: false,
      minOnlineCount: 1,
      disablePeriodEnabled: false,
      disableStartTime: '',
      disableEndTime: '',
      remoteControlDisabled: true,
      autoShutdownHours: 0,
    })
  })

  it('stores all seven values, the flags as 1/0', () => {
    const f = rulesFormFrom({ minOnlineEnabled: 1, minOnlineCount: 3, autoShutdownHours: 2 })
    expect(rulesFromForm(f)).toEqual({
      minOnlineEnabled: 1,
      minOnlineCount: 3,
      disablePeriodEnabled: 0,
      disableStartTime: '',
      disableEndTime: '',
      remoteControlDisabled: 0,
      autoShutdownHours: 2,
    })
  })

  it('switching one shutdown rule on switches the other off', () => {
    const both = { ...rulesFormFrom({}), minOnlineEnabled: true, disablePeriodEnabled: true }
    expect(exclusiveRule(both, 'disablePeriodEnabled')).toMatchObject({ minOnlineEnabled: false, disablePeriodEnabled: true })
    expect(exclusiveRule(both, 'minOnlineEnabled')).toMatchObject({ minOnlineEnabled: true, disablePeriodEnabled: false })
    const off = { ...both, disablePeriodEnabled: false }
    expect(exclusiveRule(off, 'disablePeriodEnabled')).toEqual(off)
  })

  it.each([
    [3, 6, 3],
    [0, 6, 6],
    [0, 0, 100],
  ])('min online limit with %d bound and %d machines: %d', (b, m, limit) => expect(minOnlineLimit(b, m)).toBe(limit))
})
