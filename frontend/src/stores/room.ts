import { defineStore } from 'pinia'
import { ref } from 'vue'
import {
  ControlRoom,
  CreateRoomGroup,
  DeleteRoomGroup,
  EventsOn,
  GetAllRoomSettingsFromDB,
  GetAllUISettings,
  GetComputerNameBindings,
  GetConfig,
  GetDevices,
  GetIPScannerStatus,
  GetLightComputerNameBindings,
  GetOnlineClients,
  GetRoomGroups,
  GetRoomGroupsByType,
  GetRoomOrder,
  GetWebsocketStatus,
  PatrolRooms,
  RequestDevices,
  SaveRoomOrder,
  SaveRoomSetting,
  SaveRoomSettingToDB,
  SaveUISetting,
  SetRoomGroups,
  UpdateRoomGroup,
  UpdateRoomNo,
  errorText,
  type AppConfig,
  type ClientInfo,
  type ConfigRoom,
  type DevicesUpdatedEvent,
  type IPScannerStatusEvent,
  type PatrolRoomsResult,
  type RoomGroup,
  type RoomSettingRecord,
  type SaveResult,
  type ServerConfigUpdatedEvent,
  type StateUpdateEvent,
} from '@/bridge'
import { toast } from '@/components/toast'
import { commandTooSoon, translateCommand } from '@/lib/control'
import { rulesForSave, rulesOrDefaults } from '@/lib/roomRules'
import {
  applyDeviceEntity,
  applyStateReport,
  entityIdOf,
  findRoomOfEntity,
  recountOnline,
  roomFromConfig,
  type RoomView,
} from '@/lib/rooms'
import { sortRooms } from '@/lib/sorting'
import { SuppressionWindows } from '@/lib/suppression'

export type ViewMode = 'grid' | 'list' | string

export interface IpOnlineComputer {
  ip: string
  online: boolean
  acRoomNo: string
  lightRoomNo: string
}

export interface ControlOptions {
  skipDelayedRefresh?: boolean
}

const OPERATOR = '中控端'

function isObject(v: unknown): v is Record<string, any> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

function failed(r: SaveResult | null | undefined): boolean {
  return !r || r.success !== true
}

export const useRoomStore = defineStore('room', () => {
  const rooms = ref<RoomView[]>([])
  const roomOrder = ref<string[]>([])
  const onlineClients = ref<ClientInfo[]>([])
  const config = ref<AppConfig>({})
  const roomSettings = ref<Record<string, RoomSettingRecord>>({})
  const roomGroups = ref<RoomGroup[]>([])
  const computerBindings = ref<Record<string, string>>({})
  const lightComputerBindings = ref<Record<string, string>>({})
  const isBackendConnected = ref(false)
  const operationLocked = ref(false)
  const engineeringMode = ref(false)
  const ipOnlineComputers = ref<Record<string, IpOnlineComputer>>({})
  const acViewMode = ref<ViewMode>('grid')
  const lightViewMode = ref<ViewMode>('grid')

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

  function subscribe(name: string, cb: (data: any) => void): void {
    removers.push(EventsOn(name, cb))
  }

  function removeSubscriptions(): void {
    for (const remove of removers) remove()
    removers = []
  }

  function findRoom(roomNo: string): RoomView | undefined {
    return rooms.value.find((r) => r.roomNo === roomNo)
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
      applyDeviceList(await GetDevices())
    } catch {
      // the next device list brings the rooms up to date
    }
  }

  async function refreshClients(): Promise<void> {
    const clients = await GetOnlineClients()
    onlineClients.value = Array.isArray(clients) ? clients : []
    applyDeviceList(await GetDevices())
    recountOnline(rooms.value, onlineClients.value)
  }

  async function loadPreferences(): Promise<void> {
    try {
      const s = (await GetAllUISettings()) ?? {}
      operationLocked.value = s.operationLocked === 'true'
      engineeringMode.value = s.engineeringMode === 'true'
      if (s.acViewMode) acViewMode.value = s.acViewMode
      if (s.lightViewMode) lightViewMode.value = s.lightViewMode
    } catch {
      // defaults stay
    }
  }

  async function loadRoomSettings(): Promise<void> {
    try {
      const s = await GetAllRoomSettingsFromDB()
      if (isObject(s)) roomSettings.value = s
    } catch {
      // no stored rules: the defaults apply
    }
  }

  function addIpOnline(name: string, entry: IpOnlineComputer): void {
    ipOnlineComputers.value[name] = entry
    const room = entry.acRoomNo ? findRoom(entry.acRoomNo) : undefined
    if (room) {
      room.ipOnlineCount = (room.ipOnlineCount ?? 0) + 1
      room.isIpOnline = true
    }
  }

  async function loadIpScanner(): Promise<void> {
    const status = await GetIPScannerStatus()
    if (!status?.running || !Array.isArray(status.onlineIPs)) return
    for (const e of status.onlineIPs) {
      if (!isObject(e) || typeof e.ComputerName !== 'string' || !e.ComputerName || e.Online !== true) continue
      if (ipOnlineComputers.value[e.ComputerName]?.online) continue
      addIpOnline(e.ComputerName, {
        ip: String(e.IP ?? ''),
        online: true,
        acRoomNo: computerBindings.value[e.ComputerName] ?? '',
        lightRoomNo: lightComputerBindings.value[e.ComputerName] ?? '',
      })
    }
  }

  function onStateUpdate(ev: StateUpdateEvent): void {
    if (!isObject(ev) || ev.type !== 'state_update' || !isObject(ev.data)) return
    const room = findRoomOfEntity(rooms.value, config.value.deviceToRoom, entityIdOf(ev.data))
    if (!room || suppression.isOpen(room.roomNo, Date.now())) return
    applyStateReport(room, ev.data)
  }

  function sameRoomSet(a: RoomView[], b: ConfigRoom[]): boolean {
    const left = new Set(a.map((r) => r.roomNo))
    const right = new Set(b.map((r) => String(r?.roomNo)))
    return left.size === right.size && [...left].every((n) => right.has(n))
  }

  function onDevicesUpdated(ev: DevicesUpdatedEvent): void {
    if (!isObject(ev) || ev.type !== 'devices') return
    const c = isObject(ev.config) ? ev.config : {}
    if (isObject(c.deviceToRoom)) config.value.deviceToRoom = c.deviceToRoom
    if (isObject(c.machineToRoom)) config.value.machineToRoom = c.machineToRoom
    if (!(roomsFromConfig && rooms.value.length > 0) && Array.isArray(c.rooms)) {
      const list = c.rooms.filter(isObject) as ConfigRoom[]
      config.value.rooms = list
      if (rooms.value.length === 0 || !sameRoomSet(rooms.value, list)) {
        rooms.value = list.map((r) => roomFromConfig(r, 'off'))
        recountOnline(rooms.value, onlineClients.value)
      }
    }
    applyDeviceList(ev.data)
  }

  function onWebsocketStatus(ev: { connected?: boolean }): void {
    isBackendConnected.value = isObject(ev) && ev.connected === true
  }

  function onClientOnline(ev: ClientInfo): void {
    if (!isObject(ev) || ev.clientId === undefined) return
    const record: ClientInfo = {
      clientId: String(ev.clientId),
      roomNo: String(ev.roomNo ?? ''),
      seatNo: String(ev.seatNo ?? ''),
      computerName: String(ev.computerName ?? ''),
      ip: String(ev.ip ?? ''),
      connectedAt: ev.connectedAt,
    }
    const i = onlineClients.value.findIndex((c) => c.clientId === record.clientId)
    if (i >= 0) onlineClients.value[i] = { ...onlineClients.value[i], ...record }
    else onlineClients.value.push(record)
    recountOnline(rooms.value, onlineClients.value)
  }

  function onClientOffline(ev: { clientId?: string }): void {
    if (!isObject(ev) || ev.clientId === undefined) return
    onlineClients.value = onlineClients.value.filter((c) => c.clientId !== String(ev.clientId))
    recountOnline(rooms.value, onlineClients.value)
  }

  function onIpScannerStatus(ev: IPScannerStatusEvent): void {
    if (!isObject(ev) || typeof ev.computerName !== 'string' || !ev.computerName) return
    const name = ev.computerName
    const known = ipOnlineComputers.value[name]
    if (ev.type === 'online') {
      const entry = {
        ip: String(ev.ip ?? ''),
        online: true,
        acRoomNo: String(ev.acRoomNo ?? ''),
        lightRoomNo: String(ev.lightRoomNo ?? ''),
      }
      if (known?.online) ipOnlineComputers.value[name] = entry
      else addIpOnline(name, entry)
    } else if (ev.type === 'offline' && known) {
      const wasOnline = known.online
      known.online = false
      if (!wasOnline) return
      const room = findRoom(known.acRoomNo || String(ev.acRoomNo ?? ''))
      if (room) {
        room.ipOnlineCount = Math.max(0, (room.ipOnlineCount ?? 0) - 1)
        room.isIpOnline = room.ipOnlineCount > 0
      }
    }
  }

  async function onServerConfigUpdated(ev: ServerConfigUpdatedEvent): Promise<void> {
    await refreshComputerBindings()
    try {
      const cfg = await GetConfig()
      if (isObject(cfg)) {
        config.value.acSettings = cfg.acSettings
        config.value.clientDisplayText = cfg.clientDisplayText
      }
    } catch {
      // keeps the settings it had
    }
    if (isObject(ev) && ev.type === 'config' && isObject(ev.data)) {
      const d = ev.data
      if (isObject(d.deviceToRoom)) config.value.deviceToRoom = d.deviceToRoom
      if (isObject(d.machineToRoom)) config.value.machineToRoom = d.machineToRoom
      if (Array.isArray(d.supportContacts)) config.value.supportContacts = d.supportContacts
      if (Array.isArray(d.rooms)) {
        const list = d.rooms.filter(isObject) as ConfigRoom[]
        const byEntity = new Map<string, RoomView>()
        for (const r of rooms.value) if (r.devices[0]) byEntity.set(r.devices[0].entity_id, r)
        rooms.value = list.map((c) => {
          const room = roomFromConfig(c, 'off')
          const old = room.devices[0] ? byEntity.get(room.devices[0].entity_id) : undefined
          if (old) {
            Object.assign(room, {
              power: old.power,
              currentTemp: old.currentTemp,
              setTemp: old.setTemp,
              mode: old.mode,
              fan: old.fan,
              isOnline: old.isOnline,
              onlineCount: old.onlineCount,
            })
            if (old.ipOnlineCount !== undefined) {
              room.ipOnlineCount = old.ipOnlineCount
              room.isIpOnline = old.isIpOnline
            }
          }
          return room
        })
        config.value.rooms = list
        roomsFromConfig = true
      }
    }
    await refreshDevices()
  }

  async function runInit(gen: number): Promise<void> {
    const stale = () => gen !== generation
    rooms.value = []
    onlineClients.value = []
    config.value = {}
    await loadPreferences()
    await loadRoomSettings()
    await refreshComputerBindings()
    await loadLightComputerBindings()
    if (stale()) return
    try {
      const cfg = await GetConfig()
      if (stale()) return
      config.value = isObject(cfg) ? cfg : {}
      const list = Array.isArray(config.value.rooms) ? config.value.rooms.filter(isObject) : []
      rooms.value = list.map((r) => roomFromConfig(r as ConfigRoom, 'unknown'))

      removeSubscriptions()
      subscribe('state-update', onStateUpdate)
      subscribe('devices-updated', onDevicesUpdated)
      subscribe('websocket-status', onWebsocketStatus)
      subscribe('client-online', onClientOnline)
      subscribe('client-offline', onClientOffline)
      subscribe('ip-scanner-status', onIpScannerStatus)
      await loadRoomGroups()
      if (stale()) {
        removeSubscriptions()
        return
      }
      subscribe('server-config-updated', (ev) => void onServerConfigUpdated(ev))
      initialized = true

      await loadIpScanner()
      const order = await GetRoomOrder()
      if (stale()) return
      if (Array.isArray(order) && order.length > 0) roomOrder.value = order
      const ws = await GetWebsocketStatus()
      if (stale()) return
      isBackendConnected.value = ws?.connected === true
      await refreshClients()
      if (stale()) return
      await RequestDevices().catch(() => undefined)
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
    onlineClients.value = []
    config.value = {}
    ipOnlineComputers.value = {}
    isBackendConnected.value = false
  }

  async function controlRoom(roomNo: string, action: string, value: unknown, options: ControlOptions = {}): Promise<boolean> {
    const now = Date.now()
    if (commandTooSoon(lastCommandAt.get(roomNo), now)) {
      toast.warning('操作过于频繁，请等待2秒')
      return false
    }
    const room = findRoom(roomNo)
    if (!room) return false
    const before = { power: room.power, setTemp: room.setTemp, mode: room.mode, fan: room.fan }
    lastCommandAt.set(roomNo, now)
    const cmd = translateCommand(action, value)
    if (!isBackendConnected.value) return false

    const token = suppression.open(roomNo, now)
    if (cmd.action === 'set_temperature') {
      const t = Number(cmd.value)
      if (Number.isFinite(t)) room.setTemp = t
    } else if (cmd.action === 'power') {
      room.power = cmd.value === 'on' ? 'on' : cmd.value === 'off' ? 'off' : room.power
      if (cmd.value === 'on' && (!room.mode || room.mode === 'off')) room.mode = 'auto'
    } else if (cmd.action === 'set_hvac_mode' && typeof cmd.value === 'string') {
      room.mode = cmd.value
    } else if (cmd.action === 'set_fan_mode' && typeof cmd.value === 'string') {
      room.fan = cmd.value
    }

    const rollBack = () => {
      const r = findRoom(roomNo)
      if (r) Object.assign(r, before)
      suppression.close(roomNo, token)
    }
    let res
    try {
      res = await ControlRoom({ roomNo, action: cmd.action, value: cmd.value, operator: OPERATOR })
    } catch {
      toast.error('控制请求发送失败')
      rollBack()
      return false
    }
    const code = res?.code
    const msg = typeof res?.msg === 'string' ? res.msg : ''
    if (code === 0) {
      later(1000, async () => {
        if (!options.skipDelayedRefresh) await refreshDevices()
        suppression.close(roomNo, token)
      })
      return true
    }
    if (code === -2 || code === -3) toast.warning(msg)
    else toast.error('控制失败: ' + msg)
    rollBack()
    return false
  }

  async function controlAll(action: string, value: unknown): Promise<boolean> {
    const targets = rooms.value.filter((r) => r.isOnline)
    if (targets.length === 0) return false
    const results = await Promise.all(
      targets.map((r) => controlRoom(r.roomNo, action, value, { skipDelayedRefresh: true })),
    )
    if (results.some(Boolean)) later(500, () => void refreshDevices())
    return results.every(Boolean)
  }

  async function patrolRooms(checkRunningState = true): Promise<PatrolRoomsResult> {
    let r: PatrolRoomsResult
    try {
      r = await PatrolRooms({ checkRunningState })
    } catch (e) {
      toast.error('巡逻请求发送失败')
      throw e
    }
    if (r?.success) toast.success(r.message)
    else toast.error(r?.message || '巡逻失败')
    return r
  }

  function renameInMap(map: Record<string, string> | undefined, oldNo: string, newNo: string): void {
    if (!map) return
    for (const k of Object.keys(map)) if (map[k] === oldNo) map[k] = newNo
  }

  async function updateRoomNo(oldRoomNo: string, newRoomNo: string): Promise<boolean> {
    if (rooms.value.some((r) => r.roomNo === newRoomNo && r.roomNo !== oldRoomNo)) {
      toast.error('房间号 ' + newRoomNo + ' 已存在')
      return false
    }
    let r: SaveResult
    try {
      r = await UpdateRoomNo({ oldRoomNo, newRoomNo })
    } catch {
      toast.error('更新请求发送失败')
      return false
    }
    if (failed(r)) {
      toast.error(r?.error || '更新失败')
      return false
    }
    const room = findRoom(oldRoomNo)
    if (room) room.roomNo = newRoomNo
    renameInMap(config.value.deviceToRoom, oldRoomNo, newRoomNo)
    renameInMap(config.value.machineToRoom, oldRoomNo, newRoomNo)
    renameInMap(computerBindings.value, oldRoomNo, newRoomNo)
    suppression.rename(oldRoomNo, newRoomNo)
    return true
  }

  function getSortedRooms(): RoomView[] {
    return sortRooms(rooms.value, roomOrder.value)
  }

  async function saveRoomOrder(order: string[]): Promise<boolean> {
    try {
      if (failed(await SaveRoomOrder(order))) return false
    } catch {
      return false
    }
    roomOrder.value = [...order]
    return true
  }

  function getRoomSettings(roomNo: string): RoomSettingRecord {
    return rulesOrDefaults(roomSettings.value[roomNo])
  }

  // The stored rules are kept only when the database took them; a failed save is shown.
  async function setRoomSettings(roomNo: string, changes: Partial<RoomSettingRecord>): Promise<boolean> {
    const previous = roomSettings.value[roomNo]
    const merged = rulesForSave({ ...getRoomSettings(roomNo), ...changes })
    roomSettings.value[roomNo] = merged
    const params = { roomNo, ...merged }
    const why = (r: SaveResult | undefined, e?: unknown) => r?.error || errorText(e)
    const report = (text: string) => toast.error(text ? `保存房间设置失败: ${text}` : '保存房间设置失败')
    try {
      const r = await SaveRoomSettingToDB(params)
      if (failed(r)) throw new Error(why(r))
    } catch (e) {
      if (previous === undefined) delete roomSettings.value[roomNo]
      else roomSettings.value[roomNo] = previous
      report(errorText(e))
      return false
    }
    try {
      const r = await SaveRoomSetting(params)
      if (failed(r)) throw new Error(why(r))
    } catch (e) {
      report(errorText(e))
      return false
    }
    return true
  }

  async function loadRoomGroups(kind?: string): Promise<void> {
    try {
      if (kind) {
        const list = await GetRoomGroupsByType(kind)
        const others = roomGroups.value.filter((g) => g.type !== kind)
        roomGroups.value = [...others, ...(Array.isArray(list) ? list : [])]
      } else {
        const list = await GetRoomGroups()
        roomGroups.value = Array.isArray(list) ? list : []
      }
    } catch {
      // keeps the groups it had
    }
  }

  async function groupChange(
    run: () => Promise<SaveResult>,
    failText: string,
    requestFailText: string,
    kind?: string,
  ): Promise<boolean> {
    let r: SaveResult
    try {
      r = await run()
    } catch {
      toast.error(requestFailText)
      return false
    }
    if (failed(r)) {
      toast.error(r?.error || failText)
      return false
    }
    await loadRoomGroups(kind)
    return true
  }

  const createRoomGroup = (name: string, kind: string) =>
    groupChange(() => CreateRoomGroup({ name, type: kind }), '创建分组失败', '创建分组请求失败')
  const updateRoomGroup = (id: string, name: string) =>
    groupChange(() => UpdateRoomGroup({ id, name }), '更新分组失败', '更新分组请求失败')
  const deleteRoomGroup = (id: string) => groupChange(() => DeleteRoomGroup(id), '删除分组失败', '删除分组请求失败')
  const setRoomGroupsForRoom = (roomNo: string, groupIds: string[], kind: string) =>
    groupChange(() => SetRoomGroups({ roomNo, groupIds, type: kind }), '设置分组失败', '设置分组请求失败', kind)

  function getRoomGroupsForRoom(roomNo: string, kind: string): string[] {
    return roomGroups.value
      .filter((g) => g.type === kind && Array.isArray(g.rooms) && g.rooms.includes(roomNo))
      .map((g) => g.id)
  }

  async function refreshComputerBindings(): Promise<void> {
    try {
      const b = await GetComputerNameBindings()
      computerBindings.value = isObject(b) ? b : {}
    } catch {
      // keeps the bindings it had
    }
  }

  async function refreshLightComputerBindings(): Promise<void> {
    try {
      const b = await GetLightComputerNameBindings()
      lightComputerBindings.value = isObject(b) ? b : {}
    } catch {
      // keeps the bindings it had
    }
  }

  const loadLightComputerBindings = refreshLightComputerBindings

  function boundTo(map: Record<string, string>, roomNo: string): Array<{ computerName: string }> {
    return Object.entries(map)
      .filter(([, r]) => r === roomNo)
      .map(([computerName]) => ({ computerName }))
  }

  const getBoundComputersForRoom = (roomNo: string) => boundTo(computerBindings.value, roomNo)
  const getBoundComputersForLightRoom = (roomNo: string) => boundTo(lightComputerBindings.value, roomNo)

  function savePreference(key: string, value: string): Promise<void> {
    return SaveUISetting({ key, value }).then(
      () => undefined,
      () => undefined,
    )
  }

  function toggleOperationLock(): Promise<void> {
    operationLocked.value = !operationLocked.value
    return savePreference('operationLocked', String(operationLocked.value))
  }

  function toggleEngineeringMode(): Promise<void> {
    engineeringMode.value = !engineeringMode.value
    return savePreference('engineeringMode', String(engineeringMode.value))
  }

  function setAcViewMode(mode: ViewMode): Promise<void> {
    acViewMode.value = mode
    return savePreference('acViewMode', mode)
  }

  function setLightViewMode(mode: ViewMode): Promise<void> {
    lightViewMode.value = mode
    return savePreference('lightViewMode', mode)
  }

  return {
    rooms,
    roomOrder,
    onlineClients,
    config,
    roomSettings,
    roomGroups,
    computerBindings,
    lightComputerBindings,
    isBackendConnected,
    operationLocked,
    engineeringMode,
    ipOnlineComputers,
    acViewMode,
    lightViewMode,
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
    loadRoomGroups,
    createRoomGroup,
    updateRoomGroup,
    deleteRoomGroup,
    setRoomGroupsForRoom,
    getRoomGroupsForRoom,
    refreshComputerBindings,
    getBoundComputersForRoom,
    refreshLightComputerBindings,
    loadLightComputerBindings,
    getBoundComputersForLightRoom,
    toggleOperationLock,
    toggleEngineeringMode,
    setAcViewMode,
    setLightViewMode,
    applyDeviceList,
  }
})
