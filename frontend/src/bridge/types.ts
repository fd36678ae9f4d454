// Answers and arguments of the program's operations, as the bindings send them.

export type Json = null | boolean | number | string | Json[] | JsonObject
// An object read from the program: each member may be missing.
export interface JsonObject {
  [key: string]: Json | undefined
}

// A switch of a settings map as the page sends it: 1 on, 0 off.
export type Flag = 0 | 1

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

// The answer codes of a room command. The program answers the page's command with 0, -1 or -3;
// -2 (not allowed) is a client PC's answer, read as a refusal like -3 should it ever come.
export const ControlCode = { Sent: 0, Refused: -1, NotAllowed: -2, ModeRefused: -3 } as const
export type ControlCode = (typeof ControlCode)[keyof typeof ControlCode]

export interface ControlResult {
  code: ControlCode
  msg: string
}

export type LightAction = 'turn_on' | 'turn_off'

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

// A type, not an interface, so the settings pass where a map of unknown members is read.
type AcSettingsValues = {
  clientMinTemp: number
  clientMaxTemp: number
  autoAcDelay: string
  autoAcMode: string
  autoAcTemp: number
  patrolInterval: number
  idleTimeBeforeShutdown: number
  clientDisplayText: string
  noPatrolStartTime: string
  noPatrolEndTime: string
}

type AcSettingsSwitch =
  | 'autoShutdownEnabled'
  | 'patrolEnabled'
  | 'patrolCheckRunningState'
  | 'noPatrolEnabled'
  | 'heatModeDisabled'
  | 'fanOnlyDisabled'
  | 'autoModeDisabled'
  | 'dryModeDisabled'
  | 'coolModeDisabled'
  | 'antiExternalControlEnabled'
  | 'irRepeaterEnabled'

// The map SaveAcSettings takes, passed on to the backend as it is.
export type SaveAcSettingsParams = AcSettingsValues & Record<AcSettingsSwitch, Flag>

// The air-conditioning settings the configuration holds. The backend's switches are whole numbers
// of which only 1 is on; remoteControlDisabled the program keeps off, and a page's save leaves it out.
export type AcSettings = AcSettingsValues & Record<AcSettingsSwitch, number> & { remoteControlDisabled?: number }

// The answer of GetConfig: every member, or none when the program could not read them.
export interface AppConfig {
  netbarName?: string
  rooms?: ConfigRoom[]
  machineToRoom?: Record<string, string>
  deviceToRoom?: Record<string, string>
  clientDisplayText?: string
  darkMode?: boolean
  autoLock?: boolean
  wsPort?: number
  // null before the backend sent any.
  acSettings?: AcSettings | null
  clientsTotal?: number
  weatherCityCode?: string
  weatherCityName?: string
  supportContacts?: SupportContact[]
}

// What SaveBasicSettings changes: each member only when it is given.
export interface SaveBasicSettingsParams {
  clientDisplayText?: string
  darkMode?: boolean
  autoLock?: boolean
}

export type LightColumn = 'col1' | 'col2' | 'col3' | 'col4' | 'col5' | 'col6'
export type LightSwitchList =
  | 'autoOnSwitches'
  | 'autoOffSwitches'
  | 'visibleSwitches'
  | 'controllableSwitches'
  | 'disablePhysicalPanelSwitches'
// Each list holds switch positions of the column ("left", "first", ...).
export type LightColumnSettings = Record<LightSwitchList, string[]>
// Switch names by column, then by position.
export type LightSwitchNames = Record<LightColumn, Record<string, string>>

// The map SaveLightSettings takes, passed on to the backend once its names are checked.
export type SaveLightSettingsParams = {
  enabled: Flag
  autoOnWhenBoot: Flag
  patrolEnabled: Flag
  offDelayMinutes: number
  patrolInterval: number
  switchNames: LightSwitchNames
} & Record<LightColumn, LightColumnSettings>

// An entry of GetLightRoomsList.
export interface LightRoomEntry {
  roomNo: string
  roomName: string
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

// The scanner always runs in single-central mode here.
export interface SingleCentralModeStatus {
  enabled: true
  running: boolean
}

export interface DebugInfo {
  machineToRoom: Record<string, string>
  deviceToRoom: Record<string, string>
  onlineClients: ClientInfo[]
  roomsCount: number
}

export interface SecondaryCentral {
  id: string
  name: string
  enabled: boolean
  ip: string
  port: number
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

// A refusal carries its text in `msg`.
export interface LatestVersionResult {
  success: boolean
  msg?: string
  current_version?: string
  current_code?: number
}

export type UpdateState = 'idle' | 'downloading' | 'ready' | 'error'

export interface UpdateStatus {
  status: UpdateState
  progress: number
  version?: string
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
  msg?: string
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

// Times are Unix seconds; lastLoginAt and lastLoginIP are absent until the first login.
export interface SubControlAccount {
  id: string
  username: string
  displayName: string
  enabled: boolean
  createdAt: number
  lastLoginAt?: number
  lastLoginIP?: string
}

// An empty list allows every room (or group) of its kind.
export interface SubControlPermissions {
  acRooms: string[]
  lightRooms: string[]
  acGroups: string[]
  lightGroups: string[]
}

export interface SubControlAccountAnswer {
  success: boolean
  error?: string
  account?: SubControlAccount
  permissions?: SubControlPermissions
}

export interface CreateSubControlAccountParams {
  username: string
  password: string
  displayName: string
}

export interface CreateSubControlAccountResult {
  success: boolean
  error?: string
  account?: SubControlAccount
}

export interface UpdateSubControlAccountParams {
  id: string
  displayName: string
  enabled: boolean
}

export interface UpdateSubControlAccountPasswordParams {
  id: string
  newPassword: string
}

export interface SetSubControlAccountPermissionsParams extends SubControlPermissions {
  accountId: string
}

export interface SubControlConfig {
  enabled: boolean
  port: number
  allowedIPs: string[]
  connectedCount: number
}

// A connected sub-control terminal; the account members are absent before it logged in.
export interface SubControlClient {
  name: string
  ip: string
  connectedAt: number
  accountId?: string
  accountName?: string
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
  status: UpdateState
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
