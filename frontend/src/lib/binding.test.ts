import { describe, expect, it } from 'vitest'
import { autoBindReport, boundSet, candidates, matchesSearch, savePlan } from './binding'

const known = [
  { computerName: 'PC-001', ip: '10.0.0.1', boundLightRoom: 'L1' },
  { computerName: 'PC-002', ip: '10.0.0.2', boundLightRoom: '' },
  { computerName: 'PC-003', ip: '10.0.0.3', boundLightRoom: 'L2' },
]

describe('binding lists', () => {
  it('the bound set joins the known computers and the store bindings', () => {
    expect(boundSet(known, 'boundLightRoom', { 'PC-009': 'L1', 'PC-003': 'L2' }, 'L1')).toEqual(['PC-001', 'PC-009'])
  })

  it('candidates leave out computers of other rooms and add chosen names nobody knows', () => {
    expect(candidates(known, 'boundLightRoom', ['PC-001', 'PC-009'], 'L1')).toEqual([
      { computerName: 'PC-001', ip: '10.0.0.1' },
      { computerName: 'PC-002', ip: '10.0.0.2' },
      { computerName: 'PC-009', ip: '' },
    ])
  })

  it.each([
    ['', true],
    ['pc-00', true],
    ['10.0.0.2', true],
    ['2', true],
    ['7', false],
  ])('search %j', (q, match) => {
    expect(matchesSearch({ computerName: 'PC-002', ip: '10.0.0.2' }, q)).toBe(match)
  })

  it('a save unbinds what was dropped and binds what is new', () => {
    expect(savePlan(['A', 'B'], ['B', 'C'])).toEqual({ unbind: ['A'], bind: ['C'] })
  })
})

describe('automatic binding report', () => {
  const details = (n: number) => Array.from({ length: n }, (_, i) => ({ roomNo: `L${i}`, roomName: `房${i}`, machineNos: ['1', '2'] }))
  it.each([
    ['refused', { success: false, boundCount: 0, roomCount: 0, details: null, error: '无数据' }, 'error', ['一键配置失败: 无数据']],
    ['nothing matched', { success: true, boundCount: 0, roomCount: 0, details: null }, 'warning', ['没有匹配到任何机器', '请检查灯光设备名称是否包含数字范围']],
    ['two rooms', { success: true, boundCount: 4, roomCount: 2, details: details(2) }, 'success', ['成功绑定 4 台机器到 2 个房间', '', '房0: 1, 2', '房1: 1, 2']],
    ['seven rooms', { success: true, boundCount: 14, roomCount: 7, details: details(7) }, 'success', [
      '成功绑定 14 台机器到 7 个房间', '', '房0: 1, 2', '房1: 1, 2', '房2: 1, 2', '房3: 1, 2', '房4: 1, 2', '...及其他 2 个房间',
    ]],
  ])('%s', (_n, r, kind, lines) => {
    expect(autoBindReport(r as any, '灯光设备')).toEqual({ kind, lines })
  })
})
