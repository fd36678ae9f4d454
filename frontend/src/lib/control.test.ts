import { describe, expect, it } from 'vitest'
import { SWITCH_GAP_MS, commandTooSoon, translateCommand } from './control'

describe('translateCommand', () => {
  it.each([
    ['setTemp', 24, 'set_temperature', 24],
    ['temp', 22, 'set_temperature', 22],
    ['temp_up', 27, 'set_temperature', 27],
    ['temp_down', 19, 'set_temperature', 19],
    ['fan', '自动', 'set_fan_mode', 'auto'],
    ['set_fan_speed', '低', 'set_fan_mode', 'low'],
    ['fan', '中', 'set_fan_mode', 'medium'],
    ['set_fan_mode', '高', 'set_fan_mode', 'high'],
    ['fan', 'silent', 'set_fan_mode', 'silent'],
    ['mode', 'heat', 'set_hvac_mode', 'heat'],
    ['set_mode', 'cool', 'set_hvac_mode', 'cool'],
    ['power', 'on', 'power', 'on'],
    // Fan labels are only translated for the fan command.
    ['power', '低', 'power', '低'],
    ['constructor', 'x', 'constructor', 'x'],
  ])('%s %s -> %s %s', (action, value, wantAction, wantValue) => {
    expect(translateCommand(action, value)).toEqual({ action: wantAction, value: wantValue })
  })
})

describe('commandTooSoon', () => {
  it.each([
    [undefined, 1000, false],
    [1000, 1000, true],
    [1000, 2999, true],
    [1000, 3000, false],
    [1000, 2500 + 1000, false],
  ])('last %s now %s -> %s', (last, now, want) => {
    expect(commandTooSoon(last, now)).toBe(want)
  })

  it.each([
    [undefined, 1000, false],
    [1000, 1999, true],
    [1000, 2000, false],
  ])('a light switch: last toggle %j, now %d: too soon %j', (last, now, soon) =>
    expect(commandTooSoon(last, now, SWITCH_GAP_MS)).toBe(soon),
  )
})
