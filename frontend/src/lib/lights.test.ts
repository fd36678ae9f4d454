import { describe, expect, it } from 'vitest'
import {
  applySwitchState,
  clientTotalFromInput,
  computerNumber,
  deviceName,
  filterLightRooms,
  initialSwitchNames,
  lightStats,
  mapLightRoom,
  mapLightRooms,
  moveRoom,
  patrolCountdown,
  pushedSwitchNames,
  sortLightRooms,
  statusText,
  switchLabel,
  switchTooSoon,
  type LightRoomView,
} from './lights'

const sw = (state: string, device_name = '', entity_id = 'switch.x') => ({ entity_id, device_name, state })

function room(roomNo: string, over: Partial<LightRoomView> = {}): LightRoomView {
  return {
    id: roomNo,
    roomNo,
    name: roomNo,
    machines: [],
    lights: { main: false, ambient: false, door: true },
    devices: [],
    isOnline: true,
    ...over,
  }
}

describe('mapping a pushed light room', () => {
  it.each([
    ['roomNo wins', { roomNo: 'L1', room_name: 'x' }, 'roomNo', 'L1'],
    ['room_name when roomNo is empty', { roomNo: '', room_name: '包间' }, 'roomNo', '包间'],
    ['L001 without either', { roomNo: 5 }, 'roomNo', 'L001'],
    ['roomName wins', { roomName: 'A', name: 'B' }, 'name', 'A'],
    ['name when roomName is missing', { name: 'B' }, 'name', 'B'],
    ['未命名 without a name', { roomName: '' }, 'name', '未命名'],
    ['machines as a list', { machines: ['1', '2'], machine_number: '9' }, 'machines', ['1', '2']],
    ['machine_number split, trimmed, empties dropped', { machine_number: ' 3, 4,,5 ,' }, 'machines', ['3', '4', '5']],
    ['no machines', {}, 'machines', []],
    ['default lights', { lights: 'on' }, 'lights', { main: false, ambient: false, door: true }],
    ['pushed lights', { lights: { main: true, ambient: false, door: false } }, 'lights', { main: true, ambient: false, door: false }],
    ['online only when true', { isOnline: 'true' }, 'isOnline', false],
    ['online', { isOnline: true }, 'isOnline', true],
  ])('%s', (_name, entry, field, expected) => {
    expect(mapLightRoom(entry as any)[field as keyof LightRoomView]).toEqual(expected)
  })

  it('keeps switches in order and skips what is not an object', () => {
    const r = mapLightRoom({ devices: [{ entity_id: 'switch.a', device_name: '主灯', state: 'on' }, 'junk', { entity_id: 'switch.b' }] })
    expect(r.devices).toEqual([
      { entity_id: 'switch.a', device_name: '主灯', state: 'on' },
      { entity_id: 'switch.b', device_name: '', state: '' },
    ])
  })

  it('a payload that is not a list holds no room', () => {
    expect(mapLightRooms({ roomNo: 'L1' })).toEqual([])
    expect(mapLightRooms([null, 3, { roomNo: 'L2' }]).map((r) => r.roomNo)).toEqual(['L2'])
  })
})

describe('switch labels', () => {
  const names = initialSwitchNames()
  it.each([
    [1, ['照明']],
    [2, ['照明', '门牌']],
    [3, ['照明', '氛围', '门牌']],
    [4, ['主灯', '射灯', '氛围', '门牌']],
    [5, ['主灯', '射灯', '氛围', '装饰', '门牌']],
    [6, ['主灯', '射灯', '氛围', '装饰', '辅灯', '门牌']],
    [7, ['开关1', '开关2', '开关3', '开关4', '开关5', '开关6', '开关7']],
  ])('a room of %i switches', (count, labels) => {
    expect(Array.from({ length: count }, (_, i) => switchLabel(names, count, i))).toEqual(labels)
  })

  it('pushed names replace the sizes they carry; missing sizes keep the initial names', () => {
    const pushed = pushedSwitchNames({ switchNames: { col1: { single: '灯光' }, col4: { first: '顶灯', second: '' } } })!
    expect(switchLabel(pushed, 1, 0)).toBe('灯光')
    expect([0, 1, 2].map((i) => switchLabel(pushed, 4, i))).toEqual(['顶灯', '开关2', '开关3'])
    expect(switchLabel(pushed, 3, 1)).toBe('氛围')
  })

  it('an empty single name reads 照明', () => {
    const pushed = pushedSwitchNames({ switchNames: { col1: { single: '' } } })!
    expect(switchLabel(pushed, 1, 0)).toBe('照明')
  })

  it('reads the names under the key the program pushes them with, and ignores a payload without names', () => {
    expect(switchLabel(pushedSwitchNames({ switch_names: { col2: { left: '吊灯', right: '门牌' } } })!, 2, 0)).toBe('吊灯')
    expect(pushedSwitchNames({ enabled: true })).toBeUndefined()
    expect(pushedSwitchNames(null)).toBeUndefined()
  })
})

describe('room status and device name', () => {
  it.each([
    [[], '无设备'],
    [[sw('off'), sw('off')], '已关闭'],
    [[sw('on'), sw('on'), sw('on')], '全开'],
    [[sw('on'), sw('off'), sw('unavailable')], '1/3 开启'],
    [[sw('ON')], '已关闭'],
  ])('%j → %s', (devices, text) => {
    expect(statusText({ devices })).toBe(text)
  })

  it.each([
    ['first word of the first switch', [sw('on', '包间101 1-2号')], '包间', '包间101'],
    ['a name that starts with a blank stays whole', [sw('on', '  大厅 灯')], 'x', '  大厅 灯'],
    ['a room name that starts with a blank stays whole', [], ' 二楼 东', ' 二楼 东'],
    ['room name without switches', [], 'VIP 301', 'VIP'],
    ['room name when the switch has no name', [sw('on', '')], '二楼 东', '二楼'],
    ['a blank name stays whole', [sw('on', '   ')], 'x', '   '],
  ])('%s', (_n, devices, name, expected) => {
    expect(deviceName({ devices, name })).toBe(expected)
  })
})

describe('computer numbers', () => {
  it.each([
    ['PC-001', '1'],
    ['a0b1c2', '12'],
    ['PC000', '0'],
    ['前台', ''],
    ['12-34', '1234'],
  ])('%s → %s', (name, n) => expect(computerNumber(name)).toBe(n))
})

describe('order and filters', () => {
  it('orders by the first number in the name, rooms without digits last, then by a saved order', () => {
    const rooms = [room('a', { name: '包间10' }), room('b', { name: '大厅' }), room('c', { name: '包间8' })]
    expect(sortLightRooms(rooms, []).map((r) => r.roomNo)).toEqual(['c', 'a', 'b'])
    expect(sortLightRooms(rooms, ['b', 'a']).map((r) => r.roomNo)).toEqual(['b', 'a', 'c'])
  })

  it.each([
    ['down: after the target', ['1', '2', '3', '4'], '1', '3', ['2', '3', '1', '4']],
    ['up: before the target', ['1', '2', '3', '4'], '4', '2', ['1', '4', '2', '3']],
    ['unknown room: unchanged', ['1', '2'], 'x', '2', ['1', '2']],
  ])('moving a room %s', (_n, order, dragged, target, expected) => {
    expect(moveRoom(order, dragged, target)).toEqual(expected)
  })

  const lit = { main: true, ambient: false, door: false }
  const rooms = [
    room('L1', { name: '包间A', lights: lit }),
    room('L2', { name: '大厅', isOnline: false, lights: lit }),
    room('L3', { name: 'VIP包间' }),
  ]
  it.each([
    ['no filter', { search: '', status: 'all' }, ['L1', 'L2', 'L3']],
    ['a group keeps its online rooms only', { groupRooms: ['L1', 'L2'], search: '', status: 'all' }, ['L1']],
    ['a group without rooms shows none', { groupRooms: [], search: '', status: 'all' }, []],
    ['search ignores case in number and name', { search: 'vip', status: 'all' }, ['L3']],
    ['search on the number', { search: 'l2', status: 'all' }, ['L2']],
    ['已开启 reads the lights object', { search: '', status: 'on' }, ['L1', 'L2']],
    ['已关闭', { search: '', status: 'off' }, ['L3']],
    ['search and status together', { search: '包间', status: 'on' }, ['L1']],
  ])('%s', (_n, f, expected) => {
    expect(filterLightRooms(rooms, f as any).map((r) => r.roomNo)).toEqual(expected)
  })

  it('statistics count every room and the online bound computers', () => {
    const s = lightStats(
      [...rooms, room('L4', { lights: { main: false, ambient: true, door: true } })],
      (no) => (no === 'L1' ? ['PC-1', 'PC-2'] : no === 'L2' ? ['PC-3'] : []),
      (name) => name !== 'PC-2',
    )
    expect(s).toEqual({ offline: 1, lightsOn: 3, rooms: 4, machinesOnline: 2, main: 2, ambient: 1 })
  })
})

describe('small rules', () => {
  it.each([
    [125, '02:05'],
    [59.9, '00:59'],
    [0, '--:--'],
    [-4, '--:--'],
    [6000, '100:00'],
  ])('countdown %d → %s', (s, text) => expect(patrolCountdown(s)).toBe(text))

  it.each([
    ['12', 12],
    [' 7 ', 7],
    ['3.9', 3],
    ['', 0],
    ['abc', 0],
    ['-3', undefined],
  ])('client total %j → %j', (text, total) => expect(clientTotalFromInput(text)).toBe(total))

  it.each([
    [undefined, 1000, false],
    [1000, 1999, true],
    [1000, 2000, false],
  ])('last toggle %j, now %d: too soon %j', (last, now, soon) => expect(switchTooSoon(last, now)).toBe(soon))

  it('a switch report changes the first room holding the switch only', () => {
    const rooms = [room('A', { devices: [sw('off', '', 'switch.s')] }), room('B', { devices: [sw('off', '', 'switch.s')] })]
    expect(applySwitchState(rooms, { type: 'state_update', data: { entity_id: 'switch.s', state: 'on' } })).toBe(true)
    expect(rooms.map((r) => r.devices[0].state)).toEqual(['on', 'off'])
    for (const ev of [
      { type: 'state_update', data: { entity_id: 'climate.s', state: 'on' } },
      { type: 'devices', data: { entity_id: 'switch.s', state: 'off' } },
      { type: 'state_update', data: { entity_id: 'switch.s' } },
      { type: 'state_update', data: { entity_id: 'switch.unknown', state: 'off' } },
    ]) {
      expect(applySwitchState(rooms, ev)).toBe(false)
    }
    expect(rooms[0].devices[0].state).toBe('on')
  })
})
