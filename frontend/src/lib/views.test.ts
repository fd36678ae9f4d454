import { describe, expect, it } from 'vitest'
import { chosenValue, VIEW_OPTIONS } from './views'
import { headerContact } from './supportContacts'

describe('view and filter choices', () => {
  it.each([
    ['grid', 'grid'],
    ['list', 'list'],
    ['table', undefined],
    [undefined, undefined],
    [0, undefined],
  ])('the view switch takes %s as %s', (given, expected) => {
    expect(chosenValue(VIEW_OPTIONS, given)).toBe(expected)
  })

  it('the headers show the first support contact, or none', () => {
    const first = { id: 1, region: '华东', name: '小王', wechat: 'w1', phone: '' }
    expect(headerContact([first, { id: 2, region: '华南', name: '小李', wechat: 'w2', phone: '' }])).toBe(first)
    expect(headerContact([])).toBeUndefined()
    expect(headerContact(undefined)).toBeUndefined()
  })
})
