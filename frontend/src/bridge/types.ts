// Answers and arguments of the program's operations, as the bindings send them.

export type Json = null | boolean | number | string | Json[] | JsonObject
// An object read from the program: each member may be missing.
export interface JsonObject {
  [key: string]: Json | undefined
}

// A record the page builds for an operation, sent as JSON.
export type Fields = Record<string, unknown>

// The common answer of changing operations; `error` and `message` are absent when empty.
export interface SaveResult {
  success: boolean
  error?: string
  message?: string
}

export interface UserInfo {
  id: number | string | null
  username: string | null
  nickname: string | null
  mobile: string | null
  avatar: string | null
}

export interface LoginParams {
  username: string
  password: string
}

export interface LoginResult {
  success: boolean
  message?: string
  user?: UserInfo
  token?: string
}

export interface ConnectParams {
  token: string
  userInfo: UserInfo
}

export interface LoginCredentials {
  username: string
  password: string
  rememberPassword: boolean
}

export interface WebSocketStatus {
  connected: boolean
  connecting: boolean
  readyState: number
}

export interface ControlParams {
  roomNo: string
  action: string
  value: unknown
  operator: string
  type?: string
}

// code 0 sent, -1 refused, -2 busy or not allowed, -3 mode refused.
export interface ControlResult {
  code: number
  msg: string
}

export interface PatrolRoomsParams {
  checkRunningState: boolean
}

export interface PatrolRoomsResult {
  success: boolean
  closedRooms: string[] | null
  skippedRooms: string[] | null
  message: string
}

export interface PatrolLightRoomsResult {
  success: boolean
  closedRooms: string[] | null
  message: string
}

export interface PatrolStatus {
  acEnabled: boolean
  acNextPatrolSeconds: number
  lightEnabled: boolean
  lightNextPatrolSeconds: number
}

export interface RoomShutdownCountdown {
  roomNo: string
  remainingSeconds: number
}

export interface RoomTimedShutdownCountdown extends RoomShutdownCountdown {
  totalSeconds: number
}

// One unit of the room's configuration.
export interface RoomDevice {
  entity_id: string
  device_name: string
}

export interface ConfigRoom {
  roomNo: string
  roomName?: string
  machines?: string[]
  devices?: RoomDevice[]
  minTemp?: number
  maxTemp?: number
  defaultTemp?: number
  allowClientControl?: boolean
}

// The answer of GetConfig: the members the pages read.
export interface AppConfig {
  rooms?: ConfigRoom[]
  deviceToRoom?: Record<string, string>
  machineToRoom?: Record<string, string>
  acSettings?: JsonObject
  clientDisplayText?: string
  supportContacts?: SupportContact[]
  clientsTotal?: number
  netbarName?: string
}

export interface SupportContact {
  id: number
  region: string
  name: string
  wechat: string
  phone: string
}

// An entry of GetDevices and of the "devices-updated" event.
export interface DeviceEntity {
  entityId?: string
  entity_id?: string
  state?: string
  attributes?: JsonObject
}

export interface ClientInfo {
  clientId: string
  roomNo: string
  seatNo: string
  computerName: string
  ip: string
  connectedAt?: number
}

export interface IPOnlineEntry {
  IP: string
  ComputerName: string
  Online: boolean
}

export interface IPStatus {
  running: boolean
  onlineIPs?: IPOnlineEntry[] | null
}

export interface RoomSettingRecord {
  minOnlineCount: number
  minOnlineEnabled: number
  disableStartTime: string
  disableEndTime: string
  disablePeriodEnabled: number
  disabled: number
  remoteControlDisabled: number
  autoShutdownHours: number
}

export interface SaveRoomSettingParams extends RoomSettingRecord {
  roomNo: string
}

export interface RoomGroup {
  id: string
  name: string
  type: string
  rooms: string[]
}

export interface CreateRoomGroupParams {
  name: string
  type: string
}

export interface UpdateRoomGroupParams {
  id: string
  name: string
}

export interface SetRoomGroupsParams {
  roomNo: string
  groupIds: string[]
  type: string
}

export interface UpdateRoomNoParams {
  oldRoomNo: string
  newRoomNo: string
}

export interface UpdateMachinesParams {
  roomNo: string
  machines: string[]
}

export interface AddMachineParams {
  roomNo: string
  machineNo: string
}

export interface GetLogsParams {
  limit: number
}

export interface GetRoomLogsParams {
  roomNo: string
  limit: number
}

export interface LogEntry {
  time: string
  deviceType: string
  roomNo: string
  operator: string
  action: string
}

export interface VersionInfo {
  version: string
  version_code: number
}

export interface LatestVersionResult {
  success: boolean
  error?: string
  current_version?: string
  current_code?: number
}

// The update manager's state: status names as the updater reports them.
export interface UpdateStatus {
  status: string
  progress: number
  version?: string
  changelog?: string
  error?: string
}

// The "version-push" event.
export interface UpdateInfo {
  version: string
  version_code: number
  download_url: string
  changelog: string
  force_update: boolean
  file_size: number
  file_hash: string
  current_version: string
}

export interface UpdateActionResult {
  success: boolean
  error?: string
}

export interface WeatherResult {
  city: string
  temp: string
  text: string
}

export interface CityMatch {
  name: string
  code: string
}

export interface KnownDevice {
  entity_id: string
  device_name: string
  room_no: string
}

export interface ImportComputersInput {
  computerName: string
  ip: string
}

export interface ImportComputersResult {
  success: boolean
  importedCount: number
  error?: string
}

export interface AutoBindDetail {
  roomNo: string
  roomName: string
  machineNos: string[]
}

export interface AutoBindResult {
  success: boolean
  boundCount: number
  roomCount: number
  details: AutoBindDetail[] | null
  error?: string
}

export interface KnownComputer {
  computerName: string
  ip?: string
  // The computer's air-conditioning room (GetKnownComputers) or light room (GetKnownComputersForLight).
  boundRoom?: string
  boundLightRoom?: string
}

export interface SaveRoomOrderByTypeParams {
  pageType: string
  order: string[]
}

export interface UISettingParams {
  key: string
  value: string
}

export interface RoomModeCacheParams {
  roomNo: string
  mode: string
}

export interface SubControlAccountAnswer {
  success: boolean
  error?: string
  account?: SubControlAccount
  permissions?: { acRooms?: Json; lightRooms?: Json; acGroups?: Json; lightGroups?: Json }
}

export interface SubControlAccount {
  id: string
  username: string
  displayName?: string
  enabled?: boolean
  createdAt?: string
  lastLoginAt?: string
}

// Event payloads, as the program raises them.
export interface StateUpdateEvent {
  type: 'state_update'
  data: DeviceEntity
}

export interface DevicesUpdatedEvent {
  type: 'devices'
  data: DeviceEntity[]
  config: Pick<AppConfig, 'rooms' | 'deviceToRoom' | 'machineToRoom'>
}

// The configuration's data map as the backend sent it.
export interface ServerConfigUpdatedEvent {
  type: 'config'
  data: Pick<AppConfig, 'rooms' | 'deviceToRoom' | 'machineToRoom' | 'supportContacts'> & { type?: string }
}

export interface WebSocketStatusEvent {
  connected: boolean
}

export interface AcSettingsSavedEvent {
  success: boolean
  msg: string
}

export interface AccountKickedEvent {
  msg: string
}

// No error text: that is read with GetUpdateStatus.
export interface UpdateStatusEvent {
  status: string
  progress: number
  version?: string
  changelog?: string
}

export interface ClientOfflineEvent {
  clientId: string
}

export interface SubControlClientConnectEvent {
  name: string
  ip: string
  connectedAt: number
}

export interface SubControlClientDisconnectEvent {
  name: string
  ip: string
}

export interface IPScannerStatusEvent {
  type: 'online' | 'offline'
  computerName: string
  roomNo: string
  acRoomNo: string
  lightRoomNo: string
  ip: string
}
