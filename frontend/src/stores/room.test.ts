import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mockBridge } from '@/bridge/testing/mockBridge'
import { type Outcome } from '@/lib/notice'
import { reported } from '@/lib/reported'
import { useGroupsStore } from './groups'
import { usePreferencesStore } from './preferences'
import { usePresenceStore } from './presence'
import { useRoomStore } from './room'

const ROOMS = [
  { roomNo: '101', roomName: '包间101', devices: [{ entity_id: 'climate.r101', device_name: 'A' }] },
  { roomNo: '102', roomName: '包间102', devices: [{ entity_id: 'climate.r102', device_name: 'B' }] },
]

const DEVICES = [
  { entityId: 'climate.r101', state: 'cool', attributes: { temperature: 24, fan_mode: 'low' } },
  { entityId: 'climate.r102', state: 'off', attributes: { temperature: 26 } },
]

// The answers init needs, for a cafe of two rooms with the link up.
function answerInit(overrides: Record<string, unknown> = {}) {
  const answers: Record<string, unknown> = {
    GetAllUISettings: { operationLocked: 'true', acViewMode: 'list' },
    GetAllRoomSettingsFromDB: { '101': { minOnlineCount: 2 } },
    GetComputerNameBindings: { PC01: '101' },
    GetLightComputerNameBindings: {},
    GetConfig: { rooms: ROOMS, deviceToRoom: { 'climate.r101': '101', 'climate.r102': '102' } },
    GetRoomGroups: [],
    GetIPScannerStatus: { running: true, onlineIPs: [{ IP: '127.0.0.5', ComputerName: 'PC01', Online: true }] },
    GetRoomOrder: [],
    GetWebsocketStatus: { connected: true, connecting: false, readyState: 1 },
    GetOnlineClients: [{ clientId: 'c1', roomNo: '101', seatNo: '1', computerName: 'PC01', ip: '127.0.0.5' }],
    GetDevices: DEVICES,
    RequestDevices: { success: true },
    ...overrides,
  }
  for (const [method, value] of Object.entries(answers)) mockBridge().answer(method, value)
}

async function initialisedStore() {
  answerInit()
  const store = useRoomStore()
  await store.init()
  return store
}

const room = (store: ReturnType<typeof useRoomStore>, no: string) => store.rooms.find((r) => r.roomNo === no)!

// Store operations answer an outcome; the page shows its notices.
const ok = async (o: Promise<Outcome>) => (await o).ok
const notices = (o: Outcome) => o.notices.map((n) => ({ [n.kind]: n.text }))

// The other stores of this test's pinia: an action of a store left by an earlier test, run by an
// event, makes its own pinia the active one.
let pinia: Pinia
const presenceStore = () => usePresenceStore(pinia)
const preferencesStore = () => usePreferencesStore(pinia)
const groupsStore = () => useGroupsStore(pinia)

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  vi.useFakeTimers({ now: 1_000_000 })
})

afterEach(() => {
  vi.useRealTimers()
})

describe('init', () => {
  it('fills the store from the program', async () => {
    const store = await initialisedStore()
    expect(preferencesStore().operationLocked).toBe(true)
    expect(preferencesStore().acViewMode).toBe('list')
    expect(store.roomSettings['101'].minOnlineCount).toBe(2)
    expect(store.isBackendConnected).toBe(true)
    expect(room(store, '101')).toMatchObject({ power: 'on', mode: 'cool', setTemp: 24, fan: 'low', onlineCount: 1, isOnline: true })
    expect(room(store, '102')).toMatchObject({ power: 'off', onlineCount: 0 })
    expect(presenceStore().ipOnlineComputers.PC01).toEqual({ ip: '127.0.0.5', online: true, acRoomNo: '101', lightRoomNo: '' })
    expect(room(store, '101')).toMatchObject({ ipOnlineCount: 1, isIpOnline: true })
    expect(mockBridge().methods()).toContain('RequestDevices')
  })

  it('starts each room from the rules the program holds, else from those stored', async () => {
    answerInit({ GetAllRoomSettings: { '102': { minOnlineEnabled: 1, minOnlineCount: 2, autoShutdownHours: 6 } } })
    const store = useRoomStore()
    await store.init()
    expect(store.getRoomSettings('101').minOnlineCount).toBe(2)
    expect(store.getRoomSettings('102')).toMatchObject({ minOnlineEnabled: 1, minOnlineCount: 2, autoShutdownHours: 6 })
    // A change goes out on top of the held rules.
    mockBridge().answer('SaveRoomSettingToDB', { success: true }).answer('SaveRoomSetting', { success: true })
    await store.setRoomSettings('102', { remoteControlDisabled: 1 })
    expect(mockBridge().argsOf('SaveRoomSetting').at(-1)![0]).toMatchObject({
      roomNo: '102',
      minOnlineEnabled: 1,
      minOnlineCount: 2,
      autoShutdownHours: 6,
      remoteControlDisabled: 1,
    })
    // A configuration push changes what the program holds: the store reads it again.
    mockBridge().answer('GetAllRoomSettings', { '102': { autoShutdownHours: 3 } })
    mockBridge().emit('server-config-updated', { type: 'config', data: {} })
    await vi.advanceTimersByTimeAsync(0)
    expect(store.getRoomSettings('102').autoShutdownHours).toBe(3)
  })

  it('is single-flight and does nothing once initialised', async () => {
    answerInit()
    const store = useRoomStore()
    await Promise.all([store.init(), store.init()])
    await store.init()
    expect(mockBridge().argsOf('GetConfig')).toHaveLength(1)
    expect(mockBridge().argsOf('RequestDevices')).toHaveLength(1)
  })

  it.each(['GetConfig', 'GetOnlineClients'])('a failing %s leaves the rooms empty', async (method) => {
    answerInit()
    mockBridge().fail(method)
    const store = useRoomStore()
    await store.init()
    expect(store.rooms).toEqual([])
  })

  it('a failing preference load keeps the defaults and goes on', async () => {
    answerInit()
    mockBridge().fail('GetAllUISettings').fail('GetAllRoomSettingsFromDB')
    const store = useRoomStore()
    await store.init()
    expect(preferencesStore().operationLocked).toBe(false)
    expect(store.rooms).toHaveLength(2)
  })

  it('clearAllData while init runs stops it from filling the store', async () => {
    answerInit()
    let release!: (v: unknown) => void
    mockBridge().on('GetConfig', () => new Promise((r) => (release = r)))
    const store = useRoomStore()
    const running = store.init()
    await vi.waitFor(() => expect(release).toBeDefined())
    store.clearAllData()
    release({ rooms: ROOMS })
    await running
    expect(store.rooms).toEqual([])
    mockBridge().emit('websocket-status', { connected: true })
    expect(store.isBackendConnected).toBe(false)
  })
})

describe('clearAllData', () => {
  it('empties the store, forgets presence and removes only its own subscriptions', async () => {
    const store = await initialisedStore()
    const { EventsOn } = await import('@/bridge')
    const badge: unknown[] = []
    const remove = EventsOn('websocket-status', (d) => badge.push(d))
    store.clearAllData()
    expect(store.rooms).toEqual([])
    expect(presenceStore().ipOnlineComputers).toEqual({})
    expect(store.isBackendConnected).toBe(false)

    mockBridge().emit('websocket-status', { connected: true })
    mockBridge().emit('client-online', { clientId: 'c9', roomNo: '101' })
    expect(store.isBackendConnected).toBe(false)
    expect(presenceStore().onlineClients).toEqual([])
    expect(badge).toEqual([{ connected: true }])
    remove()

    // Initialised again after a clear.
    await store.init()
    expect(store.rooms).toHaveLength(2)
  })
})

describe('controlRoom', () => {
  it('sends the translated command and shows the result at once', async () => {
    const store = await initialisedStore()
    mockBridge().answer('ControlRoom', { code: 0, msg: '' })
    expect(await ok(store.controlRoom('101', 'fan', '高'))).toBe(true)
    expect(mockBridge().argsOf('ControlRoom')).toEqual([[{ roomNo: '101', action: 'set_fan_mode', value: 'high', operator: '中控端' }]])
    expect(room(store, '101').fan).toBe('high')
  })

  it('the 2-second rule is per room', async () => {
    const store = await initialisedStore()
    mockBridge().answer('ControlRoom', { code: 0, msg: '' })
    expect(await ok(store.controlRoom('101', 'power', 'off'))).toBe(true)
    vi.advanceTimersByTime(1500)
    const tooSoon = await store.controlRoom('101', 'power', 'on')
    expect(tooSoon.ok).toBe(false)
    expect(notices(tooSoon)).toEqual([{ warning: '操作过于频繁，请等待2秒' }])
    expect(await ok(store.controlRoom('102', 'power', 'on'))).toBe(true)
    vi.advanceTimersByTime(500)
    expect(await ok(store.controlRoom('101', 'power', 'on'))).toBe(true)
    expect(mockBridge().argsOf('ControlRoom')).toHaveLength(3)
  })

  it('with the link down nothing changes and nothing is shown', async () => {
    const store = await initialisedStore()
    mockBridge().emit('websocket-status', { connected: false })
    const before = { ...room(store, '101') }
    const answer = await store.controlRoom('101', 'power', 'off')
    expect(answer.ok).toBe(false)
    expect(room(store, '101')).toEqual(before)
    expect(mockBridge().argsOf('ControlRoom')).toEqual([])
    expect(notices(answer)).toEqual([])
  })

  it('an unknown room answers not ok, silently', async () => {
    const store = await initialisedStore()
    expect(await store.controlRoom('999', 'power', 'off')).toEqual({ ok: false, notices: [] })
    expect(mockBridge().argsOf('ControlRoom')).toEqual([])
  })

  it.each([
    { name: 'code -3', answer: { code: -3, msg: '不支持制热模式' }, kind: 'warning', text: '不支持制热模式' },
    { name: 'code -2', answer: { code: -2, msg: '房间已禁用' }, kind: 'warning', text: '房间已禁用' },
    { name: 'code -1', answer: { code: -1, msg: '未连接' }, kind: 'error', text: '控制失败: 未连接' },
    { name: 'a failing call', fails: true, kind: 'error', text: '控制请求发送失败' },
  ] as const)('$name rolls the room back', async (c) => {
    const store = await initialisedStore()
    if ('fails' in c) mockBridge().fail('ControlRoom')
    else mockBridge().answer('ControlRoom', c.answer)
    const before = { ...room(store, '101') }
    const answer = await store.controlRoom('101', 'mode', 'heat')
    expect(answer.ok).toBe(false)
    expect(notices(answer)).toEqual([{ [c.kind]: c.text }])
    expect(room(store, '101')).toEqual(before)
    // The window closed with the roll-back: the next report applies.
    mockBridge().emit('state-update', { type: 'state_update', data: { entity_id: 'climate.r101', state: 'dry' } })
    expect(room(store, '101').mode).toBe('dry')
  })

  it('power on with no mode turns the mode to auto', async () => {
    const store = await initialisedStore()
    room(store, '102').mode = reported('')
    mockBridge().answer('ControlRoom', { code: 0, msg: '' })
    await store.controlRoom('102', 'power', 'on')
    expect(room(store, '102')).toMatchObject({ power: 'on', mode: 'auto' })
  })

  it('state reports are ignored while the command is on its way; its window closes on what the unit reported', async () => {
    const store = await initialisedStore()
    mockBridge().answer('ControlRoom', { code: 0, msg: '' })
    await store.controlRoom('101', 'power', 'off')
    const report = (state: string) =>
      mockBridge().emit('state-update', { type: 'state_update', data: { entity_id: 'climate.r101', state } })
    vi.advanceTimersByTime(500)
    report('heat')
    expect(room(store, '101').power).toBe('off')
    // The unit never confirmed: the program still lists it running, and so does the card.
    mockBridge().answer('GetDevices', [{ entityId: 'climate.r101', state: 'cool', attributes: {} }])
    await vi.advanceTimersByTimeAsync(600)
    expect(room(store, '101')).toMatchObject({ power: 'on', mode: 'cool' })
    report('heat')
    expect(room(store, '101')).toMatchObject({ power: 'on', mode: 'heat' })
  })

  it('a confirmed command keeps its state when the window closes', async () => {
    const store = await initialisedStore()
    mockBridge().answer('ControlRoom', { code: 0, msg: '' })
    mockBridge().answer('GetDevices', [{ entityId: 'climate.r101', state: 'off', attributes: {} }])
    await store.controlRoom('101', 'power', 'off')
    await vi.advanceTimersByTimeAsync(1100)
    expect(room(store, '101').power).toBe('off')
  })

  it('the window closes by itself after 3 s when no answer comes', async () => {
    const store = await initialisedStore()
    mockBridge().on('ControlRoom', () => new Promise(() => {}))
    void store.controlRoom('101', 'power', 'off')
    await vi.advanceTimersByTimeAsync(2900)
    mockBridge().emit('devices-updated', { type: 'devices', data: [{ entityId: 'climate.r101', state: 'heat' }], config: {} })
    expect(room(store, '101').power).toBe('off')
    await vi.advanceTimersByTimeAsync(200)
    mockBridge().emit('devices-updated', { type: 'devices', data: [{ entityId: 'climate.r101', state: 'heat' }], config: {} })
    expect(room(store, '101')).toMatchObject({ power: 'on', mode: 'heat' })
  })
})

describe('controlAll', () => {
  it('commands every online room, refreshes 500 ms later and once more as their windows close', async () => {
    const store = await initialisedStore()
    room(store, '102').isOnline = false
    mockBridge().answer('ControlRoom', { code: 0, msg: '' })
    const calls = mockBridge().argsOf('GetDevices').length
    expect(await ok(store.controlAll('power', 'off'))).toBe(true)
    expect(mockBridge().argsOf('ControlRoom').map((a: any) => a[0].roomNo)).toEqual(['101'])
    await vi.advanceTimersByTimeAsync(600)
    expect(mockBridge().argsOf('GetDevices').length).toBe(calls + 1)
    // Inside its window the room keeps the commanded state; at its end it shows the reported one.
    expect(room(store, '101').power).toBe('off')
    await vi.advanceTimersByTimeAsync(500)
    expect(mockBridge().argsOf('GetDevices').length).toBe(calls + 2)
    expect(room(store, '101').power).toBe('on')
  })

  it('rooms whose windows close together share one device list', async () => {
    const store = await initialisedStore()
    mockBridge().answer('ControlRoom', { code: 0, msg: '' })
    expect(await ok(store.controlAll('power', 'off'))).toBe(true)
    // An answer takes a moment to come, as over the bridge.
    mockBridge().on('GetDevices', () => new Promise((resolve) => setTimeout(() => resolve(DEVICES), 20)))
    const calls = mockBridge().argsOf('GetDevices').length
    await vi.advanceTimersByTimeAsync(1100)
    expect(mockBridge().argsOf('GetDevices').length).toBe(calls + 2)
  })

  it('with no online room answers false', async () => {
    const store = await initialisedStore()
    for (const r of store.rooms) r.isOnline = false
    expect(await ok(store.controlAll('power', 'off'))).toBe(false)
  })
})

describe('events', () => {
  it('client PCs come and go and the rooms count them', async () => {
    const store = await initialisedStore()
    mockBridge().emit('client-online', { clientId: 'c2', roomNo: '102', seatNo: '3', computerName: 'PC03', ip: '127.0.0.6' })
    mockBridge().emit('client-online', { clientId: 'c2', roomNo: '101', seatNo: '3', computerName: 'PC03', ip: '127.0.0.6' })
    expect(room(store, '101').onlineCount).toBe(2)
    expect(room(store, '102').onlineCount).toBe(0)
    mockBridge().emit('client-offline', { clientId: 'c1' })
    expect(room(store, '101').onlineCount).toBe(1)
  })

  it('presence reports count computers once and never below zero', async () => {
    const store = await initialisedStore()
    const report = (type: string, name: string) =>
      mockBridge().emit('ip-scanner-status', { type, computerName: name, acRoomNo: '102', lightRoomNo: '', roomNo: '102', ip: '127.0.0.9' })
    report('online', 'PC09')
    report('online', 'PC09')
    expect(room(store, '102')).toMatchObject({ ipOnlineCount: 1, isIpOnline: true })
    report('offline', 'PC09')
    report('offline', 'PC09')
    report('offline', 'PC77')
    expect(room(store, '102')).toMatchObject({ ipOnlineCount: 0, isIpOnline: false })
    // The computer found online at init counts in its bound room.
    report('offline', 'PC01')
    expect(room(store, '101')).toMatchObject({ ipOnlineCount: 0, isIpOnline: false })
  })

  it('a device list with other rooms rebuilds them, powered off', async () => {
    const store = await initialisedStore()
    mockBridge().emit('devices-updated', {
      type: 'devices',
      data: [],
      config: { rooms: [{ roomNo: '301', devices: [{ entity_id: 'climate.r301', device_name: 'C' }] }], deviceToRoom: { 'climate.r301': '301' } },
    })
    expect(store.rooms.map((r) => r.roomNo)).toEqual(['301'])
    expect(room(store, '301').power).toBe('off')
  })

  it('a new configuration keeps each room state by its first unit', async () => {
    const store = await initialisedStore()
    mockBridge().answer('GetDevices', [])
    mockBridge().emit('server-config-updated', {
      type: 'config',
      data: { rooms: [{ roomNo: '110', roomName: '新包间', devices: [{ entity_id: 'climate.r101', device_name: 'A' }] }] },
    })
    await vi.waitFor(() => expect(store.rooms.map((r) => r.roomNo)).toEqual(['110']))
    expect(room(store, '110')).toMatchObject({ roomName: '新包间', power: 'on', setTemp: 24, fan: 'low', onlineCount: 1 })
    // Rooms that came from the configuration are not replaced by a device list's.
    mockBridge().emit('devices-updated', { type: 'devices', data: [], config: { rooms: ROOMS } })
    expect(store.rooms.map((r) => r.roomNo)).toEqual(['110'])
  })
})

describe('room rules', () => {
  it('a minimum online count of 0 is stored as 1 in both places', async () => {
    const store = await initialisedStore()
    mockBridge().answer('SaveRoomSettingToDB', { success: true }).answer('SaveRoomSetting', { success: true })
    expect(await ok(store.setRoomSettings('102', { minOnlineCount: 0, disabled: 1 }))).toBe(true)
    const sent = { roomNo: '102', ...store.getRoomSettings('102') }
    expect(sent.minOnlineCount).toBe(1)
    expect(mockBridge().argsOf('SaveRoomSettingToDB')).toEqual([[sent]])
    expect(mockBridge().argsOf('SaveRoomSetting')).toEqual([[sent]])
  })

  it.each([
    { name: 'the database refuses', answer: { success: false, error: 'disk full' }, text: '保存房间设置失败: disk full' },
    { name: 'the call fails', fails: true, text: '保存房间设置失败: gone' },
  ])('$name: an error and the rules it had', async (c) => {
    const store = await initialisedStore()
    if (c.fails) mockBridge().fail('SaveRoomSettingToDB', 'gone')
    else mockBridge().answer('SaveRoomSettingToDB', c.answer)
    const answer = await store.setRoomSettings('101', { disabled: 1 })
    expect(answer.ok).toBe(false)
    expect(notices(answer)).toEqual([{ error: c.text }])
    expect(store.getRoomSettings('101')).toMatchObject({ minOnlineCount: 2, disabled: 0 })
    expect(mockBridge().argsOf('SaveRoomSetting')).toEqual([])
  })
})

describe('rooms, groups and order', () => {
  it('a room number in use is refused before the program is asked', async () => {
    const store = await initialisedStore()
    const answer = await store.updateRoomNo('101', '102')
    expect(answer.ok).toBe(false)
    expect(notices(answer)).toEqual([{ error: '房间号 102 已存在' }])
    expect(mockBridge().argsOf('UpdateRoomNo')).toEqual([])
  })

  it('a renamed room carries its maps along', async () => {
    const store = await initialisedStore()
    mockBridge().answer('UpdateRoomNo', { success: true })
    expect(await ok(store.updateRoomNo('101', '111'))).toBe(true)
    expect(room(store, '111')).toBeDefined()
    expect(store.config.deviceToRoom!['climate.r101']).toBe('111')
    expect(presenceStore().computerBindings.PC01).toBe('111')
  })

  it.each([
    { answer: { success: false, error: '房间不存在' }, text: '房间不存在' },
    { answer: { success: false }, text: '更新失败' },
    { fails: true, text: '更新请求发送失败' },
  ])('a failed rename shows $text', async (c) => {
    const store = await initialisedStore()
    if (c.fails) mockBridge().fail('UpdateRoomNo')
    else mockBridge().answer('UpdateRoomNo', c.answer)
    const answer = await store.updateRoomNo('101', '111')
    expect(answer.ok).toBe(false)
    expect(notices(answer)).toEqual([{ error: c.text }])
    expect(room(store, '101')).toBeDefined()
  })

  it('a saved order sorts the rooms; a refused save keeps the old one', async () => {
    const store = await initialisedStore()
    mockBridge().answer('SaveRoomOrder', { success: true })
    expect(await store.saveRoomOrder(['102', '101'])).toBe(true)
    expect(store.getSortedRooms().map((r) => r.roomNo)).toEqual(['102', '101'])
    mockBridge().fail('SaveRoomOrder')
    expect(await store.saveRoomOrder(['101'])).toBe(false)
    expect(store.roomOrder).toEqual(['102', '101'])
  })

  it('setting a room groups reloads only that kind', async () => {
    await initialisedStore()
    const groups = groupsStore()
    groups.roomGroups = [
      { id: 'g1', name: '一楼', type: 'ac', rooms: ['101'] },
      { id: 'g2', name: '灯', type: 'light', rooms: ['101'] },
    ]
    mockBridge().answer('SetRoomGroups', { success: true })
    mockBridge().answer('GetRoomGroupsByType', [{ id: 'g1', name: '一楼', type: 'ac', rooms: ['101', '102'] }])
    expect(await ok(groups.setRoomGroupsForRoom('102', ['g1'], 'ac'))).toBe(true)
    expect(mockBridge().argsOf('SetRoomGroups')).toEqual([[{ roomNo: '102', groupIds: ['g1'], type: 'ac' }]])
    expect(groups.getRoomGroupsForRoom('102', 'ac')).toEqual(['g1'])
    expect(groups.getRoomGroupsForRoom('101', 'light')).toEqual(['g2'])
  })

  it.each([
    { answer: { success: false, error: '名称重复' }, text: '名称重复' },
    { answer: { success: false }, text: '创建分组失败' },
    { fails: true, text: '创建分组请求失败' },
  ])('a failed group creation shows $text', async (c) => {
    await initialisedStore()
    if (c.fails) mockBridge().fail('CreateRoomGroup')
    else mockBridge().answer('CreateRoomGroup', c.answer)
    const answer = await groupsStore().createRoomGroup('一楼', 'ac')
    expect(answer.ok).toBe(false)
    expect(notices(answer)).toEqual([{ error: c.text }])
  })

  it('bound computers of a room', async () => {
    await initialisedStore()
    const presence = presenceStore()
    presence.computerBindings = { PC01: '101', PC02: '102', PC03: '101' }
    expect(presence.getBoundComputersForRoom('101')).toEqual([{ computerName: 'PC01' }, { computerName: 'PC03' }])
  })
})

describe('preferences', () => {
  it('toggles are saved as text', async () => {
    await initialisedStore()
    const preferences = preferencesStore()
    mockBridge().answer('SaveUISetting', { success: true })
    await preferences.toggleOperationLock()
    await preferences.toggleEngineeringMode()
    await preferences.setLightViewMode('list')
    expect(mockBridge().argsOf('SaveUISetting')).toEqual([
      [{ key: 'operationLocked', value: 'false' }],
      [{ key: 'engineeringMode', value: 'true' }],
      [{ key: 'lightViewMode', value: 'list' }],
    ])
  })
})

describe('patrolRooms', () => {
  it.each([
    { answer: { success: true, message: '巡逻完成', closedRooms: [], skippedRooms: [] }, kind: 'success', text: '巡逻完成' },
    { answer: { success: false, message: '' }, kind: 'error', text: '巡逻失败' },
  ] as const)('shows $text', async (c) => {
    const store = await initialisedStore()
    mockBridge().answer('PatrolRooms', c.answer)
    const answer = await store.patrolRooms()
    expect(mockBridge().argsOf('PatrolRooms')).toEqual([[{ checkRunningState: true }]])
    expect(notices(answer)).toEqual([{ [c.kind]: c.text }])
  })

  it('a failing call is shown and passed on', async () => {
    const store = await initialisedStore()
    mockBridge().fail('PatrolRooms')
    await expect(store.patrolRooms(false)).rejects.toMatchObject({ notice: { kind: 'error', text: '巡逻请求发送失败' } })
  })
})
