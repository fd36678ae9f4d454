import { describe, expect, it } from 'vitest'
import {
  byWorkingOrder,
  figures,
  shownRooms,
  tableFanLabel,
  tableModeLabel,
  tableStatus,
  tableTempAtBounds,
  tableTempStep,
} from './dashboard'

const room = (roomNo: string, roomName: string, isOnline: boolean, power: 'on' | 'off' | 'unknown') => ({ roomNo, roomName, isOnline, power })
const ROOMS = [
  room('101', '包间101 1-2号', true, 'on'),
  room('102', '包间102', true, 'off'),
  room('201', '大厅A区', false, 'on'),
  room('301', 'VIP 301', true, 'unknown'),
]
const nos = (list: { roomNo: string }[]) => list.map((r) => r.roomNo)

describe('shownRooms', () => {
  it.each([
    ['everything', {}, ['101', '102', '201', '301']],
    ['a group keeps its online rooms', { groupRooms: ['101', '201'] }, ['101']],
    ['a group of offline rooms shows none', { groupRooms: ['201'] }, []],
    ['an empty group shows none', { groupRooms: [] }, []],
    ['search by number', { search: ' 30 ' }, ['301']],
    ['search by name, any case', { search: 'vip' }, ['301']],
    ['running: online and on', { filter: 'running' }, ['101']],
    ['stopped: offline or off', { filter: 'stopped' }, ['102', '201']],
    ['all three together', { groupRooms: ['101', '102', '201'], search: '包间', filter: 'stopped' }, ['102']],
  ] as const)('%s', (_, p, expected) => {
    expect(nos(shownRooms({ rooms: ROOMS, search: '', filter: 'all', ...p }))).toEqual(expected)
  })
})

describe('drag order', () => {
  it('sorts by the working order with the rooms it misses last', () => {
    expect(nos(byWorkingOrder(ROOMS, ['301', '101']))).toEqual(['301', '101', '102', '201'])
  })
})

describe('figures', () => {
  const rooms = [
    { roomNo: '101', isOnline: true, power: 'on' as const, setTemp: 24, defaultTemp: 25 },
    { roomNo: '102', isOnline: true, power: 'off' as const, setTemp: 0, defaultTemp: 27 },
    { roomNo: '201', isOnline: false, power: 'on' as const, setTemp: 16, defaultTemp: 25 },
    { roomNo: '301', isOnline: true, power: 'on' as const, setTemp: 26, defaultTemp: 25 },
  ]
  const bound: Record<string, string[]> = { '101': ['PC1', 'PC2'], '201': ['PC3'] }

  it('counts over the online rooms and averages to one decimal', () => {
    expect(figures(rooms, (r) => bound[r] ?? [], (n) => n !== 'PC2', 40)).toEqual({
      acOn: '2 / 3',
      offline: 1,
      machines: '2 / 40',
      averageTemp: '25.7°C',
    })
  })

  it('shows -- without an online room', () => {
    expect(figures([rooms[2]], () => [], () => false, 0)).toEqual({ acOn: '0 / 0', offline: 1, machines: '0 / 0', averageTemp: '--°C' })
  })
})

describe('table texts', () => {
  it.each([
    ['heat_cool', '冷暖', 'heat_cool'],
    ['off', '关闭', '关闭'],
    ['low', 'low', '低风'],
    ['full', 'full', '强力'],
    ['3', '3', '3档'],
    ['', '--', '--'],
    ['swing', 'swing', 'swing'],
  ])('%j: mode %s, fan %s', (v, mode, fan) => {
    expect(tableModeLabel(v)).toBe(mode)
    expect(tableFanLabel(v)).toBe(fan)
  })

  it.each([
    [true, 'on', '运行中'],
    [true, 'off', '已停止'],
    [false, 'on', '离线'],
  ] as const)('status online=%s power=%s', (isOnline, power, status) => expect(tableStatus({ isOnline, power })).toBe(status))

  it.each([
    ['+ from 25', { setTemp: 25 }, 1, 26],
    ['- from 25', { setTemp: 25 }, -1, 24],
    ['+ at the upper bound sends nothing', { setTemp: 30 }, 1, null],
    ['- at a raised lower bound sends nothing', { setTemp: 18, minTemp: 18 }, -1, null],
    ['+ without a set temperature sends 27', { setTemp: 0 }, 1, 27],
    ['- without a set temperature sends 25', { setTemp: 0 }, -1, 25],
    ['+ above a lowered upper bound sends nothing', { setTemp: 30, minTemp: 20, maxTemp: 28 }, 1, null],
    ['- above the upper bound comes down to it', { setTemp: 30, minTemp: 20, maxTemp: 28 }, -1, 28],
    ['- below a raised lower bound sends nothing', { setTemp: 17, minTemp: 20, maxTemp: 28 }, -1, null],
    ['+ below the lower bound comes up to it', { setTemp: 17, minTemp: 20, maxTemp: 28 }, 1, 20],
    ['+ without a set temperature and bounds below 26 sends nothing', { setTemp: 0, minTemp: 18, maxTemp: 24 }, 1, null],
  ])('%s', (_, r, delta, value) => {
    expect(tableTempStep({ minTemp: 16, maxTemp: 30, ...r }, delta)).toBe(value)
  })

  it.each([
    ['inside the bounds', { setTemp: 25 }, { down: false, up: false }],
    ['at the upper bound', { setTemp: 28 }, { down: false, up: true }],
    ['above the upper bound', { setTemp: 30 }, { down: false, up: true }],
    ['at the lower bound', { setTemp: 20 }, { down: true, up: false }],
    ['below the lower bound', { setTemp: 18 }, { down: true, up: false }],
  ])('buttons held %s', (_, r, held) => {
    expect(tableTempAtBounds({ minTemp: 20, maxTemp: 28, ...r })).toEqual(held)
  })
})
