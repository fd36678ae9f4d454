import { describe, expect, it } from 'vitest'
import { applyDeviceEntity, applyStateReport, deviceListMode, findRoomOfEntity, roomFromConfig, type RoomView } from './rooms'

// Overrides may hold modes no table knows, as a unit may report them.
function room(overrides: object = {}): RoomView {
  return { ...roomFromConfig({ roomNo: '101', devices: [{ entity_id: 'climate.a', device_name: 'A' }] }, 'unknown'), ...overrides } as RoomView
}

describe('roomFromConfig', () => {
  it('fills the defaults', () => {
    const r = roomFromConfig({ roomNo: '7' }, 'unknown')
    expect(r).toMatchObject({ minTemp: 16, maxTemp: 30, defaultTemp: 25, setTemp: 25, mode: 'cool', fan: 'auto' })
    expect(r).toMatchObject({ power: 'unknown', currentTemp: null, allowClientControl: true, onlineCount: 0, isOnline: false })
  })
  it('takes the set temperature from the default temperature', () => {
    expect(roomFromConfig({ roomNo: '7', defaultTemp: 22, allowClientControl: false }, 'off')).toMatchObject({
      setTemp: 22,
      allowClientControl: false,
      power: 'off',
    })
  })
})

describe('deviceListMode', () => {
  it.each([
    { name: 'a mode state', state: 'heat', attrs: {}, roomMode: 'cool', want: 'heat' },
    { name: 'the reported hvac_mode', state: 'on', attrs: { hvac_mode: 'dry' }, roomMode: 'cool', want: 'dry' },
    { name: 'off keeps a valid room mode', state: 'off', attrs: {}, roomMode: 'heat', want: 'heat' },
    { name: 'off with an invalid room mode: first valid listed', state: 'off', attrs: { hvac_modes: ['off', 'heat', 'cool'] }, roomMode: 'off', want: 'heat' },
    { name: 'off, no list: the default list', state: 'off', attrs: {}, roomMode: '', want: 'auto' },
    { name: 'off, nothing valid listed', state: 'off', attrs: { hvac_modes: ['off'] }, roomMode: '', want: 'cool' },
    { name: 'on keeps a valid room mode', state: 'on', attrs: {}, roomMode: 'fan_only', want: 'fan_only' },
    { name: 'on, invalid room mode, cool listed', state: 'on', attrs: { hvac_modes: ['heat', 'cool'] }, roomMode: 'x', want: 'cool' },
    { name: 'on, invalid room mode, auto listed', state: 'on', attrs: { hvac_modes: ['heat', 'auto'] }, roomMode: 'x', want: 'auto' },
    { name: 'on, first that is not off', state: 'on', attrs: { hvac_modes: ['off', 'turbo'] }, roomMode: 'x', want: 'turbo' },
    { name: 'on, null list: the default list', state: 'on', attrs: { hvac_modes: null }, roomMode: 'x', want: 'cool' },
  ])('$name', ({ state, attrs, roomMode, want }) => {
    expect(deviceListMode(state, attrs, roomMode)).toBe(want)
  })
})

describe('applyDeviceEntity', () => {
  it('takes power, temperatures, fan and online state, keeping zero temperatures out', () => {
    const r = room({ setTemp: 25, currentTemp: 28 })
    applyDeviceEntity(r, { entityId: 'climate.a', state: 'cool', attributes: { temperature: 0, current_temperature: 26, fan_mode: '低风' } })
    expect(r).toMatchObject({ power: 'on', mode: 'cool', setTemp: 25, currentTemp: 26, fan: 'low', isOnline: true })
  })
  it.each([
    ['off', 'off', true],
    ['unavailable', 'on', false],
    ['unknown', 'on', false],
  ])('state %s -> power %s, online %s', (state, power, online) => {
    const r = room()
    applyDeviceEntity(r, { entityId: 'climate.a', state, attributes: { fan_mode: '' } })
    expect(r.power).toBe(power)
    expect(r.isOnline).toBe(online)
    expect(r.fan).toBe('auto')
  })
})

describe('applyStateReport', () => {
  it.each([
    { name: 'off keeps a valid mode', before: { mode: 'heat', power: 'on' as const }, data: { state: 'off' }, want: { power: 'off', mode: 'heat' } },
    { name: 'off replaces an invalid mode', before: { mode: 'x', power: 'on' as const }, data: { state: 'off' }, want: { power: 'off', mode: 'cool' } },
    { name: 'a mode state turns it on', before: { mode: 'cool', power: 'off' as const }, data: { state: 'dry' }, want: { power: 'on', mode: 'dry' } },
    {
      name: 'hvac_mode wins while on',
      before: { mode: 'cool', power: 'off' as const },
      data: { state: 'heat', attributes: { hvac_mode: 'heat_cool' } },
      want: { power: 'on', mode: 'heat_cool' },
    },
    {
      name: 'other states leave power and mode',
      before: { mode: 'heat', power: 'on' as const },
      data: { state: 'unavailable', attributes: { hvac_mode: 'cool' } },
      want: { power: 'on', mode: 'cool', isOnline: false },
    },
    {
      name: 'temperatures and fan',
      before: {},
      data: { state: 'cool', attributes: { temperature: 23, current_temperature: 27.5, fan_mode: 'middle' } },
      want: { setTemp: 23, currentTemp: 27.5, fan: 'medium', isOnline: true },
    },
  ])('$name', ({ before, data, want }) => {
    const r = room(before)
    applyStateReport(r, { entity_id: 'climate.a', ...data })
    expect(r).toMatchObject(want)
  })
})

describe('findRoomOfEntity', () => {
  const rooms = [room(), room({ roomNo: '102', devices: [{ entity_id: 'climate.b', device_name: 'B' }] })]
  it.each([
    ['mapped by the configuration', { 'climate.z': '102' }, 'climate.z', '102'],
    ['listed by a room', {}, 'climate.b', '102'],
    ['a map naming an unknown room falls back to the lists', { 'climate.a': '999' }, 'climate.a', '101'],
    ['unknown', {}, 'climate.q', undefined],
    ['a prototype name is no room', {}, 'constructor', undefined],
  ])('%s', (_name, map, id, want) => {
    expect(findRoomOfEntity(rooms, map, id)?.roomNo).toBe(want)
  })
})
