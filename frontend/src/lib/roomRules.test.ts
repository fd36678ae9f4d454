import { describe, expect, it } from 'vitest'
import { DEFAULT_ROOM_RULES, rulesForSave } from './roomRules'

describe('rulesForSave', () => {
  it.each([
    [{ minOnlineCount: 0 }, 1],
    [{ minOnlineCount: 3 }, 3],
    [{}, 1],
  ])('%j stores a minimum online count of %i', (rules, want) => {
    expect(rulesForSave(rules).minOnlineCount).toBe(want)
  })

  it('fills every missing field with its default', () => {
    expect(rulesForSave({ disabled: 1 })).toEqual({ ...DEFAULT_ROOM_RULES, disabled: 1 })
  })
})
