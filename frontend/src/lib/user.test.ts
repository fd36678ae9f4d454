import { describe, expect, it } from 'vitest'
import { userDisplayName, userInitial } from './user'

describe('the user in the sidebar', () => {
  it.each([
    [{ nickname: '星际网咖', username: 'cafe01' }, '星际网咖', '星'],
    [{ nickname: '', username: 'cafe01' }, 'cafe01', 'c'],
    [{ nickname: null, username: null }, 'Admin', 'A'],
    [{ nickname: 42, username: 'x' }, 'x', 'x'],
    [{ nickname: '😀网咖' }, '😀网咖', '😀'],
    [null, 'Admin', 'A'],
  ])('%j', (user, name, initial) => {
    expect(userDisplayName(user)).toBe(name)
    expect(userInitial(user)).toBe(initial)
  })
})
