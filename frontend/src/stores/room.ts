import { defineStore } from 'pinia'
import { ref } from 'vue'
import {
  ControlCode,
  EventsOn,
  program,
  errorText,
  type AppConfig,
  type ConfigRoom,
  type DevicesUpdatedEvent,
  type EventMap,
  type EventName,
  type PatrolRoomsResult,
  type RoomSettingRecord,
  type SaveResult,
  type ServerConfigUpdatedEvent,
  type StateUpdateEvent,
} from '@/bridge'
import { commandTooSoon, translateCommand } from '@/lib/control'
import { translateFanMode } from '@/lib/fanMode'
import { NoticeError, error, failedWith, succeeded, warning, type Notice, type Outcome } from '@/lib/notice'
import { isObject, textMap } from '@/lib/objects'
import { mergeRoomRules, rulesForSave, rulesOrDefaults } from '@/lib/roomRules'
import {
  applyDeviceEntity,
  applyStateReport,
  countPresence,
  entityIdOf,
  findRoomOfEntity,
  isValidMode,
  recountOnline,
  roomFromConfig,
  roomsOfNewConfig,
  sameRoomSet,
  type RoomView,
} from '@/lib/rooms'
import { reported } from '@/lib/reported'
import { sortRooms } from '@/lib/sorting'
import { SuppressionWindows } from '@/lib/suppression'
import { useGroupsStore } from './groups'
import { usePreferencesStore } from './preferences'
import { usePresenceStore, type PresenceChange } from './presence'

export interface PatrolOutcome extends Outcome {
  result: PatrolRoomsResult
}

const OPERATOR = '中控端'

function failed(r: SaveResult | null | undefined): boolean {
  return !r || r.success !== true
}

// The air-conditioning rooms and their commands, kept current from the program's events. It reads
// the presence, groups and preferences stores to start and count; pages reach those directly.
export const useRoomStore = defineStore('room', () => {
  const presence = usePresenceStore()
  const groups = useGroupsStore()
  const preferences = usePreferencesStore()

  const rooms = ref<RoomView[]>([])
  const roomOrder = ref<string[]>([])
  const config = ref<AppConfig>({})
  const roomSettings = ref<Record<string, RoomSettingRecord>>({})
  const isBackendConnected = ref(false)

  let initialized = false
  let initPromise: Promise<void> | null = null
  // Bumped by clearAllData, so an init still in flight stops instead of filling a cleared store.
  let generation = 0
  let roomsFromConfig = false
  let removers: Array<() => void> = []
  const timers = new Set<ReturnType<typeof setTimeout>>()
  const lastCommandAt = new Map<string, number>()
  const suppression = new SuppressionWindows()

  function later(ms: number, fn: () => void): void {
    const t = setTimeout(() => {
      timers.delete(t)
      fn()
    }, ms)
    timers.add(t)
  }

  function subscribe<K extends EventName>(name: K, cb: (data: EventMap[K]) => void): void {
    removers.push(EventsOn(name, cb))
  }

  function removeSubscriptions(): void {
    for (const remove of removers) remove()
    removers = []
  }

  function findRoom(roomNo: string): RoomView | undefined {
    return rooms.value.find((r) => r.roomNo === roomNo)
  }

  function applyPresence(changes: ReadonlyArray<PresenceChange | null>): void {
    for (const c of changes) {
      const room = c ? findRoom(c.roomNo) : undefined
      if (room && c) countPresence(room, c.delta)
    }
  }

  function recount(): void {
    recountOnline(rooms.value, presence.onlineClients)
  }

  function applyDeviceList(list: unknown): void {
    if (!Array.isArray(list)) return
    const now = Date.now()
    for (const entry of list) {
      if (!isObject(entry)) continue
      const room = findRoomOfEntity(rooms.value, config.value.deviceToRoom, entityIdOf(entry))
      if (!room || suppression.isOpen(room.roomNo, now)) continue
      applyDeviceEntity(room, entry)
    }
  }

  async function refreshDevices(): Promise<void> {
    try {
      applyDeviceList(await program.GetDevices())
    } catch {
      // the next device list brings the rooms up to date
    }
  }

  // One device list for every command window that closes in the same moment (all rooms at once).
  let devicesInFlight: Promise<unknown> | null = null
  function sharedDevices(): Promise<unknown> {
    if (!devicesInFlight) {
      devicesInFlight = program.GetDevices().finally(() => {
        devicesInFlight = null
      })
    }
    return devicesInFlight
  }

  // A command's window closes on what the program last heard from the units: a unit that never
  // confirmed shows its reported state again, not the commanded one.
  async function closeWindow(roomNo: string, token: number): Promise<void> {
    let list: unknown
    try {
      list = await sharedDevices()
    } catch {
      list = null
    }
    suppression.close(roomNo, token)
    applyDeviceList(list)
  }

  async function refreshClients(): Promise<void> {
    await presence.loadClients()
    applyDeviceList(await program.GetDevices())
    recount()
  }

  // The rules the program holds and enforces (loaded from the database at login, replaced by the
  // backend's pushes), else those stored for the user; a room with neither has the defaults.
  async function loadRoomSettings(): Promise<void> {
    const [held, stored] = await Promise.all([
      program.GetAllRoomSettings().catch(() => null),
      program.GetAllRoomSettingsFromDB().catch(() => null),
    ])
    roomSettings.value = mergeRoomRules(held, stored)
  }

  function onStateUpdate(ev: StateUpdateEvent): void {
    if (!isObject(ev) || ev.type !== 'state_update' || !isObject(ev.data)) return
    const room = findRoomOfEntity(rooms.value, config.value.deviceToRoom, entityIdOf(ev.data))
    if (!room || suppression.isOpen(room.roomNo, Date.now())) return
    applyStateReport(room, ev.data)
  }

  function onDevicesUpdated(ev: DevicesUpdatedEvent): void {
    if (!isObject(ev) || ev.type !== 'devices') return
    const c = isObject(ev.config) ? ev.config : {}
    const deviceToRoom = textMap(c.deviceToRoom)
    const machineToRoom = textMap(c.machineToRoom)
    if (deviceToRoom) config.value.deviceToRoom = deviceToRoom
    if (machineToRoom) config.value.machineToRoom = machineToRoom
    if (!(roomsFromConfig && rooms.value.length > 0) && Array.isArray(c.rooms)) {
      const list = c.rooms.filter(isObject) as ConfigRoom[]
      config.value.rooms = list
      if (rooms.value.length === 0 || !sameRoomSet(rooms.value, list)) {
        rooms.value = list.map((r) => roomFromConfig(r, 'off'))
        recount()
      }
    }
    applyDeviceList(ev.data)
  }

  async function onServerConfigUpdated(ev: ServerConfigUpdatedEvent): Promise<void> {
    await presence.refreshComputerBindings()
    await loadRoomSettings()
    try {
      const cfg = await program.GetConfig()
      if (cfg && typeof cfg === 'object') {
        config.value.acSettings = cfg.acSettings
        config.value.clientDisplayText = cfg.clientDisplayText
      }
    } catch {
      // keeps the settings it had
    }
    if (isObject(ev) && ev.type === 'config' && isObject(ev.data)) {
      const d = ev.data
      const deviceToRoom = textMap(d.deviceToRoom)
      const machineToRoom = textMap(d.machineToRoom)
      if (deviceToRoom) config.value.deviceToRoom = deviceToRoom
      if (machineToRoom) config.value.machineToRoom = machineToRoom
      if (Array.isArray(d.supportContacts)) config.value.supportContacts = d.supportContacts
      if (Array.isArray(d.rooms)) {
        const list = d.rooms.filter(isObject) as ConfigRoom[]
        rooms.value = roomsOfNewConfig(list, rooms.value)
        config.value.rooms = list
        roomsFromConfig = true
      }
    }
    await refreshDevices()
  }

  async function runInit(gen: number): Promise<void> {
    const stale = () => gen !== generation
    rooms.value = []
    presence.onlineClients = []
    config.value = {}
    await preferences.load()
    await loadRoomSettings()
    await presence.refreshComputerBindings()
    await presence.loadLightComputerBindings()
    if (stale()) return
    try {
      const cfg = await program.GetConfig()
      if (stale()) return
      config.value = isObject(cfg) ? cfg : {}
      const list = Array.isArray(config.value.rooms) ? config.value.rooms.filter(isObject) : []
      rooms.value = list.map((r) => roomFromConfig(r, 'unknown'))

      removeSubscriptions()
      subscribe('state-update', onStateUpdate)
      subscribe('devices-updated', onDevicesUpdated)
      subscribe('websocket-status', (ev) => (isBackendConnected.value = isObject(ev) && ev.connected === true))
      subscribe('client-online', (ev) => presence.clientOnline(ev) && recount())
      subscribe('client-offline', (ev) => presence.clientOffline(ev) && recount())
      subscribe('ip-scanner-status', (ev) => applyPresence([presence.scannerReport(ev)]))
      await groups.loadRoomGroups()
      if (stale()) {
        removeSubscriptions()
        return
      }
      subscribe('server-config-updated', (ev) => void onServerConfigUpdated(ev))
      initialized = true

      applyPresence(await presence.loadScanner())
      const order = await program.GetRoomOrder()
      if (stale()) return
      if (Array.isArray(order) && order.length > 0) roomOrder.value = order
      const ws = await program.GetWebsocketStatus()
      if (stale()) return
      isBackendConnected.value = ws?.connected === true
      await refreshClients()
      if (stale()) return
      await program.RequestDevices().catch(() => undefined)
    } catch {
      if (!stale()) rooms.value = []
    }
  }

  // Does nothing once initialised; callers during a running init share its promise.
  function init(): Promise<void> {
    if (initialized) return Promise.resolve()
    if (!initPromise) {
      const gen = generation
      initPromise = runInit(gen).finally(() => {
        if (gen === generation) initPromise = null
      })
    }
    return initPromise
  }

  function clearAllData(): void {
    generation++
    initPromise = null
    initialized = false
    roomsFromConfig = false
    removeSubscriptions()
    for (const t of timers) clearTimeout(t)
    timers.clear()
    suppression.clear()
    lastCommandAt.clear()
    rooms.value = []
    config.value = {}
    presence.clear()
    isBackendConnected.value = false
  }

  // Shows the command's result on the room at once.
  function showCommand(room: RoomView, action: string, value: unknown): void {
    if (action === 'set_temperature') {
      const t = Number(value)
      if (Number.isFinite(t)) room.setTemp = t
    } else if (action === 'power') {
      room.power = value === 'on' ? 'on' : value === 'off' ? 'off' : room.power
      const shown: string = room.mode
      if (value === 'on' && (!shown || shown === 'off')) room.mode = 'auto'
    } else if (action === 'set_hvac_mode' && typeof value === 'string') {
      room.mode = isValidMode(value) ? value : reported(value)
    } else if (action === 'set_fan_mode' && typeof value === 'string') {
      room.fan = translateFanMode(value)
    }
  }

  // The room command: ok when it went out; a refusal carries what is shown for it. With the link
  // down nothing is sent and nothing is said.
  async function controlRoom(roomNo: string, action: string, value: unknown): Promise<Outcome> {
    const now = Date.now()
    if (commandTooSoon(lastCommandAt.get(roomNo), now)) return failedWith(warning('操作过于频繁，请等待2秒'))
    const room = findRoom(roomNo)
    if (!room) return failedWith()
    const before = { power: room.power, setTemp: room.setTemp, mode: room.mode, fan: room.fan }
    lastCommandAt.set(roomNo, now)
    const cmd = translateCommand(action, value)
    if (!isBackendConnected.value) return failedWith()

    const token = suppression.open(roomNo, now)
    showCommand(room, cmd.action, cmd.value)
    const rollBack = (notice: Notice) => {
      const r = findRoom(roomNo)
      if (r) Object.assign(r, before)
      suppression.close(roomNo, token)
      return failedWith(notice)
    }
    let res
    try {
      res = await program.ControlRoom({ roomNo, action: cmd.action, value: cmd.value, operator: OPERATOR })
    } catch {
      return rollBack(error('控制请求发送失败'))
    }
    const code = res?.code
    const msg = typeof res?.msg === 'string' ? res.msg : ''
    if (code === ControlCode.Sent) {
      later(1000, () => void closeWindow(roomNo, token))
      return succeeded()
    }
    const refusal = code === ControlCode.NotAllowed || code === ControlCode.ModeRefused
    return rollBack(refusal ? warning(msg) : error('控制失败: ' + msg))
  }

  // Every online room at once; ok when all went out. The notices of the rooms that did not come
  // back in the order their answers came.
  async function controlAll(action: string, value: unknown): Promise<Outcome> {
    const targets = rooms.value.filter((r) => r.isOnline)
    if (targets.length === 0) return failedWith()
    const notices: Notice[] = []
    const results = await Promise.all(
      targets.map(async (r) => {
        const o = await controlRoom(r.roomNo, action, value)
        notices.push(...o.notices)
        return o.ok
      }),
    )
    if (results.some(Boolean)) later(500, () => void refreshDevices())
    return { ok: results.every(Boolean), notices }
  }

  // A failing call rejects with a NoticeError that carries its message.
  async function patrolRooms(checkRunningState = true): Promise<PatrolOutcome> {
    let result: PatrolRoomsResult
    try {
      result = await program.PatrolRooms({ checkRunningState })
    } catch (e) {
      throw new NoticeError(error('巡逻请求发送失败'), { cause: e })
    }
    if (result?.success) return { ...succeeded({ kind: 'success', text: result.message }), result }
    return { ...failedWith(error(result?.message || '巡逻失败')), result }
  }

  function renameInMap(map: Record<string, string> | undefined, oldNo: string, newNo: string): void {
    if (!map) return
    for (const k of Object.keys(map)) if (map[k] === oldNo) map[k] = newNo
  }

  async function updateRoomNo(oldRoomNo: string, newRoomNo: string): Promise<Outcome> {
    if (rooms.value.some((r) => r.roomNo === newRoomNo && r.roomNo !== oldRoomNo)) {
      return failedWith(error('房间号 ' + newRoomNo + ' 已存在'))
    }
    let r: SaveResult
    try {
      r = await program.UpdateRoomNo({ oldRoomNo, newRoomNo })
    } catch {
      return failedWith(error('更新请求发送失败'))
    }
    if (failed(r)) return failedWith(error(r?.error || '更新失败'))
    const room = findRoom(oldRoomNo)
    if (room) room.roomNo = newRoomNo
    renameInMap(config.value.deviceToRoom, oldRoomNo, newRoomNo)
    renameInMap(config.value.machineToRoom, oldRoomNo, newRoomNo)
    presence.renameAcRoom(oldRoomNo, newRoomNo)
    suppression.rename(oldRoomNo, newRoomNo)
    return succeeded()
  }

  function getSortedRooms(): RoomView[] {
    return sortRooms(rooms.value, roomOrder.value)
  }

  async function saveRoomOrder(order: string[]): Promise<boolean> {
    try {
      if (failed(await program.SaveRoomOrder(order))) return false
    } catch {
      return false
    }
    roomOrder.value = [...order]
    return true
  }

  function getRoomSettings(roomNo: string): RoomSettingRecord {
    return rulesOrDefaults(roomSettings.value[roomNo])
  }

  // The stored rules are kept only when the database took them.
  async function setRoomSettings(roomNo: string, changes: Partial<RoomSettingRecord>): Promise<Outcome> {
    const previous = roomSettings.value[roomNo]
    const merged = rulesForSave({ ...getRoomSettings(roomNo), ...changes })
    roomSettings.value[roomNo] = merged
    const params = { roomNo, ...merged }
    const why = (r: SaveResult | undefined, e?: unknown) => r?.error || errorText(e)
    const refused = (text: string) => failedWith(error(text ? `保存房间设置失败: ${text}` : '保存房间设置失败'))
    try {
      const r = await program.SaveRoomSettingToDB(params)
      if (failed(r)) throw new Error(why(r))
    } catch (e) {
      if (previous === undefined) delete roomSettings.value[roomNo]
      else roomSettings.value[roomNo] = previous
      return refused(errorText(e))
    }
    try {
      const r = await program.SaveRoomSetting(params)
      if (failed(r)) throw new Error(why(r))
    } catch (e) {
      return refused(errorText(e))
    }
    return succeeded()
  }

  return {
    rooms,
    roomOrder,
    config,
    roomSettings,
    isBackendConnected,
    init,
    clearAllData,
    controlRoom,
    controlAll,
    patrolRooms,
    updateRoomNo,
    getSortedRooms,
    saveRoomOrder,
    getRoomSettings,
    setRoomSettings,
    applyDeviceList,
  }
})
