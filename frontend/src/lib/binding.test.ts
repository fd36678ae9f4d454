import { describe, expect, it } from 'vitest'
import { autoBindLines, candidates, matchesFilter, parseComputerList, presentSet } from './binding'

describe('parseComputerList', () => {
  it('takes names with optional addresses and drops blank lines and empty names', () => {
    const text = 'PC-031----127.0.0.31\r\n\r\n  PC-032  \n   \n----127.0.0.9\nPC-033 ---- 10.0.0.3 ----x\n'
    expect(parseComputerList(text)).toEqual([
      { computerName: 'PC-031', ip: '127.0.0.31' },
      { computerName: 'PC-032', ip: '' },
      { computerName: 'PC-033', ip: '10.0.0.3' },
    ])
  })

  it('finds nothing in an empty file', () => {
    expect(parseComputerList('\n\r\n  ')).toEqual([])
  })

  it('a name with the separator and nothing after it has no address', () => {
    expect(parseComputerList('PC-034----\r\nPC-035 ----  ')).toEqual([
      { computerName: 'PC-034', ip: '' },
      { computerName: 'PC-035', ip: '' },
    ])
  })
})

const known = [
  { computerName: 'PC-001', ip: '127.0.0.101', room: '101' },
  { computerName: 'PC-003', ip: '127.0.0.103', room: '102' },
  { computerName: 'PC-009', ip: '', room: '' },
]

describe('binding lists', () => {
  it('selects the known computers bound here and the store bindings to the room', () => {
    expect([...presentSet(known, { 'PC-050': '101', 'PC-003': '102' }, '101')].sort()).toEqual(['PC-001', 'PC-050'])
  })

  it('offers free and own computers, leaves out other rooms, and adds selected unknown ones', () => {
    const list = candidates(known, new Set(['PC-001', 'PC-050']), '101', (n) => n === 'PC-001')
    expect(list).toEqual([
      { computerName: 'PC-001', ip: '127.0.0.101', online: true },
      { computerName: 'PC-009', ip: '', online: false },
      { computerName: 'PC-050', ip: '', online: false },
    ])
  })

  it.each([
    ['pc-00', true],
    ['127.0.0.101', true],
    ['1', true],
    ['9', false],
    ['  ', true],
  ])('filter %j matches PC-001: %s', (q, m) => {
    expect(matchesFilter({ computerName: 'PC-001', ip: '127.0.0.101', online: false }, q)).toBe(m)
  })
})

describe('autoBindLines', () => {
  const detail = (i: number) => ({ roomNo: `${i}`, roomName: `包间${i}`, machineNos: ['001', '002'] })

  it('lists up to five rooms after a blank line', () => {
    expect(autoBindLines({ success: true, boundCount: 4, roomCount: 2, details: [detail(1), detail(2)] })).toEqual([
      '成功绑定 4 台机器到 2 个房间',
      '',
      '包间1: 001, 002',
      '包间2: 001, 002',
    ])
  })

  it('ends with the rest past five rooms', () => {
    const lines = autoBindLines({ success: true, boundCount: 14, roomCount: 7, details: [1, 2, 3, 4, 5, 6, 7].map(detail) })
    expect(lines).toHaveLength(8)
    expect(lines[6]).toBe('包间5: 001, 002')
    expect(lines[7]).toBe('...及其他 2 个房间')
  })
})
