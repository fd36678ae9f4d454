import { describe, expect, it } from 'vitest'
import { DEFAULT_ROOM_RULES, mergeRoomRules, rulesForSave } from './roomRules'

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

describe('mergeRoomRules', () => {
  it('takes the rules the program holds over the stored ones, room by room', () => {
    const held = { '102': { minOnlineEnabled: 1, minOnlineCount: 2, autoShutdownHours: 6 }, '201': { disabled: 1 } }
    const stored = { '101': { remoteControlDisabled: 1 }, '102': { autoShutdownHours: 0 } }
    expect(mergeRoomRules(held, stored)).toEqual({
      '101': { ...DEFAULT_ROOM_RULES, remoteControlDisabled: 1 },
      '102': { ...DEFAULT_ROOM_RULES, minOnlineEnabled: 1, minOnlineCount: 2, autoShutdownHours: 6 },
      '201': { ...DEFAULT_ROOM_RULES, disabled: 1 },
    })
  })

  it.each([
    [null, null, {}],
    [[], { '101': 'x' }, {}],
    [{ '101': [] }, { '101': { disabled: 1 } }, { '101': { ...DEFAULT_ROOM_RULES, disabled: 1 } }],
  ])('reads only objects: %j and %j give %j', (held, stored, want) => {
    expect(mergeRoomRules(held, stored)).toEqual(want)
  })
})
