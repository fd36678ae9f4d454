// One function per operation of the program, named as the operation, arguments in its order.
import { call } from './runtime'
import type {
  AddMachineParams,
  AppConfig,
  AutoBindResult,
  CityMatch,
  ClientInfo,
  ConnectParams,
  ControlParams,
  ControlResult,
  CreateRoomGroupParams,
  DeviceEntity,
  GetLogsParams,
  GetRoomLogsParams,
  IPStatus,
  ImportComputersInput,
  ImportComputersResult,
  JsonObject,
  KnownComputer,
  KnownDevice,
  LatestVersionResult,
  LogEntry,
  LoginCredentials,
  LoginParams,
  LoginResult,
  PatrolLightRoomsResult,
  PatrolRoomsParams,
  PatrolRoomsResult,
  PatrolStatus,
  RoomGroup,
  RoomModeCacheParams,
  RoomSettingRecord,
  RoomShutdownCountdown,
  RoomTimedShutdownCountdown,
  SaveResult,
  SaveRoomOrderByTypeParams,
  SaveRoomSettingParams,
  SetRoomGroupsParams,
  SubControlAccount,
  SupportContact,
  UISettingParams,
  UpdateActionResult,
  UpdateMachinesParams,
  UpdateRoomGroupParams,
  UpdateRoomNoParams,
  UpdateStatus,
  VersionInfo,
  WeatherResult,
  WebSocketStatus,
} from './types'

export const AddMachineToRoom = (p: AddMachineParams): Promise<SaveResult> => call('AddMachineToRoom', p)
export const AddSecondaryCentral = (record: JsonObject): Promise<SaveResult> => call('AddSecondaryCentral', record)
export const AddSubControlIP = (ip: string): Promise<SaveResult> => call('AddSubControlIP', ip)
export const ApplyUpdate = (): Promise<UpdateActionResult> => call('ApplyUpdate')
export const AutoBindLightMachines = (): Promise<AutoBindResult> => call('AutoBindLightMachines')
export const AutoBindMachines = (): Promise<AutoBindResult> => call('AutoBindMachines')
export const BackendLogin = (p: LoginParams): Promise<LoginResult> => call('BackendLogin', p)
export const BackendLogout = (): Promise<SaveResult> => call('BackendLogout')
export const BindComputerToRoom = (computerName: string, roomNo: string): Promise<SaveResult> => call('BindComputerToRoom', computerName, roomNo)
export const BindLightComputerToRoom = (computerName: string, roomNo: string): Promise<SaveResult> => call('BindLightComputerToRoom', computerName, roomNo)
export const CheckLatestVersion = (): Promise<LatestVersionResult> => call('CheckLatestVersion')
export const CleanupDuplicateIPs = (): Promise<SaveResult> => call('CleanupDuplicateIPs')
export const ClearAllComputers = (): Promise<SaveResult> => call('ClearAllComputers')
export const ClearAllKnownComputers = (): Promise<SaveResult> => call('ClearAllKnownComputers')
export const ClearLoginCredentials = (): Promise<SaveResult> => call('ClearLoginCredentials')
export const ClearOperationLogs = (): Promise<SaveResult> => call('ClearOperationLogs')
export const ClearUnboundComputersForAC = (): Promise<SaveResult> => call('ClearUnboundComputersForAC')
export const ClearUnboundComputersForLight = (): Promise<SaveResult> => call('ClearUnboundComputersForLight')
export const ConnectWithToken = (p: ConnectParams): Promise<SaveResult> => call('ConnectWithToken', p)
export const ControlLight = (entityId: string, action: string): Promise<SaveResult> => call('ControlLight', entityId, action)
export const ControlRoom = (p: ControlParams): Promise<ControlResult> => call('ControlRoom', p)
export const CreateRoomGroup = (p: CreateRoomGroupParams): Promise<SaveResult> => call('CreateRoomGroup', p)
export const CreateSubControlAccount = (p: JsonObject): Promise<JsonObject> => call('CreateSubControlAccount', p)
export const DeleteRoomGroup = (id: string): Promise<SaveResult> => call('DeleteRoomGroup', id)
export const DeleteSecondaryCentral = (id: string): Promise<SaveResult> => call('DeleteSecondaryCentral', id)
export const DeleteSubControlAccount = (id: string): Promise<SaveResult> => call('DeleteSubControlAccount', id)
export const DisconnectWebsocket = (): Promise<SaveResult> => call('DisconnectWebsocket')
export const ForceQuit = (): Promise<null> => call('ForceQuit')
export const GetAllRoomSettings = (): Promise<Record<string, RoomSettingRecord>> => call('GetAllRoomSettings')
export const GetAllRoomSettingsFromDB = (): Promise<Record<string, RoomSettingRecord>> => call('GetAllRoomSettingsFromDB')
export const GetAllUISettings = (): Promise<Record<string, string>> => call('GetAllUISettings')
export const GetBoundComputers = (roomNo: string): Promise<KnownComputer[]> => call('GetBoundComputers', roomNo)
export const GetBoundLightComputers = (roomNo: string): Promise<KnownComputer[]> => call('GetBoundLightComputers', roomNo)
export const GetCardColumns = (): Promise<number> => call('GetCardColumns')
export const GetComputerNameBindings = (): Promise<Record<string, string>> => call('GetComputerNameBindings')
export const GetConfig = (): Promise<AppConfig> => call('GetConfig')
export const GetCurrentVersion = (): Promise<VersionInfo> => call('GetCurrentVersion')
export const GetDebugInfo = (): Promise<JsonObject> => call('GetDebugInfo')
export const GetDevices = (): Promise<DeviceEntity[]> => call('GetDevices')
export const GetIPScannerStatus = (): Promise<IPStatus> => call('GetIPScannerStatus')
export const GetKnownComputers = (): Promise<KnownComputer[]> => call('GetKnownComputers')
export const GetKnownComputersForLight = (): Promise<KnownComputer[]> => call('GetKnownComputersForLight')
export const GetKnownDevices = (): Promise<KnownDevice[]> => call('GetKnownDevices')
export const GetLightClientsTotal = (): Promise<number> => call('GetLightClientsTotal')
export const GetLightComputerNameBindings = (): Promise<Record<string, string>> => call('GetLightComputerNameBindings')
export const GetLightRooms = (): Promise<SaveResult> => call('GetLightRooms')
export const GetLightRoomsList = (): Promise<JsonObject[]> => call('GetLightRoomsList')
export const GetLightSettings = (): Promise<SaveResult> => call('GetLightSettings')
export const GetLoginCredentials = (): Promise<LoginCredentials> => call('GetLoginCredentials')
export const GetOnlineClients = (): Promise<ClientInfo[]> => call('GetOnlineClients')
export const GetOperationLogs = (p: GetLogsParams): Promise<LogEntry[]> => call('GetOperationLogs', p)
export const GetPatrolStatus = (): Promise<PatrolStatus> => call('GetPatrolStatus')
export const GetRoomGroups = (): Promise<RoomGroup[]> => call('GetRoomGroups')
export const GetRoomGroupsByType = (type: string): Promise<RoomGroup[]> => call('GetRoomGroupsByType', type)
export const GetRoomLogs = (p: GetRoomLogsParams): Promise<LogEntry[]> => call('GetRoomLogs', p)
export const GetRoomModeCache = (): Promise<Record<string, string>> => call('GetRoomModeCache')
export const GetRoomOrder = (): Promise<string[]> => call('GetRoomOrder')
export const GetRoomOrderByType = (pageType: string): Promise<string[]> => call('GetRoomOrderByType', pageType)
export const GetRoomShutdownCountdowns = (): Promise<RoomShutdownCountdown[]> => call('GetRoomShutdownCountdowns')
export const GetRoomTimedShutdownCountdowns = (): Promise<RoomTimedShutdownCountdown[]> => call('GetRoomTimedShutdownCountdowns')
export const GetSecondaryCentrals = (): Promise<JsonObject[]> => call('GetSecondaryCentrals')
export const GetSingleCentralModeStatus = (): Promise<JsonObject> => call('GetSingleCentralModeStatus')
export const GetSubControlAccount = (id: string): Promise<JsonObject> => call('GetSubControlAccount', id)
export const GetSubControlClients = (): Promise<JsonObject[]> => call('GetSubControlClients')
export const GetSubControlConfig = (): Promise<JsonObject> => call('GetSubControlConfig')
export const GetSupportContacts = (): Promise<SupportContact[]> => call('GetSupportContacts')
export const GetUISetting = (key: string): Promise<string> => call('GetUISetting', key)
export const GetUpdateStatus = (): Promise<UpdateStatus> => call('GetUpdateStatus')
export const GetWeather = (): Promise<WeatherResult> => call('GetWeather')
export const GetWebsocketStatus = (): Promise<WebSocketStatus> => call('GetWebsocketStatus')
export const ImportComputers = (list: ImportComputersInput[]): Promise<ImportComputersResult> => call('ImportComputers', list)
export const KickSubControlClient = (ip: string): Promise<SaveResult> => call('KickSubControlClient', ip)
export const ListSubControlAccounts = (): Promise<SubControlAccount[]> => call('ListSubControlAccounts')
export const PatrolLightRooms = (): Promise<PatrolLightRoomsResult> => call('PatrolLightRooms')
export const PatrolRooms = (p: PatrolRoomsParams): Promise<PatrolRoomsResult> => call('PatrolRooms', p)
export const ReloadIPMappings = (): Promise<SaveResult> => call('ReloadIPMappings')
export const RemoveKnownComputer = (computerName: string): Promise<SaveResult> => call('RemoveKnownComputer', computerName)
export const RemoveSubControlIP = (ip: string): Promise<SaveResult> => call('RemoveSubControlIP', ip)
export const RequestDevices = (): Promise<SaveResult> => call('RequestDevices')
export const RestartLightPatrol = (): Promise<null> => call('RestartLightPatrol')
export const SaveAcSettings = (settings: JsonObject): Promise<SaveResult> => call('SaveAcSettings', settings)
export const SaveAllRoomModeCache = (modes: Record<string, string>): Promise<SaveResult> => call('SaveAllRoomModeCache', modes)
export const SaveBasicSettings = (settings: JsonObject): Promise<SaveResult> => call('SaveBasicSettings', settings)
export const SaveKnownDevices = (devices: KnownDevice[]): Promise<SaveResult> => call('SaveKnownDevices', devices)
export const SaveLightSettings = (settings: JsonObject): Promise<SaveResult> => call('SaveLightSettings', settings)
export const SaveLoginCredentials = (p: LoginCredentials): Promise<SaveResult> => call('SaveLoginCredentials', p)
export const SaveRoomModeCache = (p: RoomModeCacheParams): Promise<SaveResult> => call('SaveRoomModeCache', p)
export const SaveRoomOrder = (order: string[]): Promise<SaveResult> => call('SaveRoomOrder', order)
export const SaveRoomOrderByType = (p: SaveRoomOrderByTypeParams): Promise<SaveResult> => call('SaveRoomOrderByType', p)
export const SaveRoomSetting = (p: SaveRoomSettingParams): Promise<SaveResult> => call('SaveRoomSetting', p)
export const SaveRoomSettingToDB = (p: SaveRoomSettingParams): Promise<SaveResult> => call('SaveRoomSettingToDB', p)
export const SaveSecondaryCentrals = (list: JsonObject[]): Promise<SaveResult> => call('SaveSecondaryCentrals', list)
export const SaveUISetting = (p: UISettingParams): Promise<SaveResult> => call('SaveUISetting', p)
export const SearchCities = (text: string): Promise<CityMatch[]> => call('SearchCities', text)
export const SetCardColumns = (columns: number): Promise<SaveResult> => call('SetCardColumns', columns)
export const SetClientsTotal = (total: number): Promise<SaveResult> => call('SetClientsTotal', total)
export const SetLightClientsTotal = (total: number): Promise<SaveResult> => call('SetLightClientsTotal', total)
export const SetRoomGroups = (p: SetRoomGroupsParams): Promise<SaveResult> => call('SetRoomGroups', p)
export const SetSingleCentralMode = (enabled: boolean): Promise<SaveResult> => call('SetSingleCentralMode', enabled)
export const SetSubControlAccountPermissions = (p: JsonObject): Promise<SaveResult> => call('SetSubControlAccountPermissions', p)
export const SetSubControlEnabled = (enabled: boolean): Promise<SaveResult> => call('SetSubControlEnabled', enabled)
export const SetWeatherCity = (name: string, code: string): Promise<SaveResult> => call('SetWeatherCity', name, code)
export const StartUpdate = (version: string, downloadUrl: string, changelog: string, versionCode: number, fileSize: number, fileHash: string, forceUpdate: boolean): Promise<UpdateActionResult> => call('StartUpdate', version, downloadUrl, changelog, versionCode, fileSize, fileHash, forceUpdate)
export const SyncComputerBindings = (): Promise<SaveResult> => call('SyncComputerBindings')
export const SyncLightComputerBindings = (): Promise<SaveResult> => call('SyncLightComputerBindings')
export const UnbindComputer = (computerName: string): Promise<SaveResult> => call('UnbindComputer', computerName)
export const UnbindLightComputer = (computerName: string): Promise<SaveResult> => call('UnbindLightComputer', computerName)
export const UpdateLightMachines = (roomNo: string, machines: string[]): Promise<SaveResult> => call('UpdateLightMachines', roomNo, machines)
export const UpdateLightRoomNo = (oldRoomNo: string, newRoomNo: string): Promise<SaveResult> => call('UpdateLightRoomNo', oldRoomNo, newRoomNo)
export const UpdateMachines = (p: UpdateMachinesParams): Promise<SaveResult> => call('UpdateMachines', p)
export const UpdateRoomGroup = (p: UpdateRoomGroupParams): Promise<SaveResult> => call('UpdateRoomGroup', p)
export const UpdateRoomNo = (p: UpdateRoomNoParams): Promise<SaveResult> => call('UpdateRoomNo', p)
export const UpdateSecondaryCentral = (record: JsonObject): Promise<SaveResult> => call('UpdateSecondaryCentral', record)
export const UpdateSubControlAccount = (p: JsonObject): Promise<SaveResult> => call('UpdateSubControlAccount', p)
export const UpdateSubControlAccountPassword = (p: JsonObject): Promise<SaveResult> => call('UpdateSubControlAccountPassword', p)

// Every operation name, for tests that check the table against the program's.
export const operationNames = [
  'AddMachineToRoom',
  'AddSecondaryCentral',
  'AddSubControlIP',
  'ApplyUpdate',
  'AutoBindLightMachines',
  'AutoBindMachines',
  'BackendLogin',
  'BackendLogout',
  'BindComputerToRoom',
  'BindLightComputerToRoom',
  'CheckLatestVersion',
  'CleanupDuplicateIPs',
  'ClearAllComputers',
  'ClearAllKnownComputers',
  'ClearLoginCredentials',
  'ClearOperationLogs',
  'ClearUnboundComputersForAC',
  'ClearUnboundComputersForLight',
  'ConnectWithToken',
  'ControlLight',
  'ControlRoom',
  'CreateRoomGroup',
  'CreateSubControlAccount',
  'DeleteRoomGroup',
  'DeleteSecondaryCentral',
  'DeleteSubControlAccount',
  'DisconnectWebsocket',
  'ForceQuit',
  'GetAllRoomSettings',
  'GetAllRoomSettingsFromDB',
  'GetAllUISettings',
  'GetBoundComputers',
  'GetBoundLightComputers',
  'GetCardColumns',
  'GetComputerNameBindings',
  'GetConfig',
  'GetCurrentVersion',
  'GetDebugInfo',
  'GetDevices',
  'GetIPScannerStatus',
  'GetKnownComputers',
  'GetKnownComputersForLight',
  'GetKnownDevices',
  'GetLightClientsTotal',
  'GetLightComputerNameBindings',
  'GetLightRooms',
  'GetLightRoomsList',
  'GetLightSettings',
  'GetLoginCredentials',
  'GetOnlineClients',
  'GetOperationLogs',
  'GetPatrolStatus',
  'GetRoomGroups',
  'GetRoomGroupsByType',
  'GetRoomLogs',
  'GetRoomModeCache',
  'GetRoomOrder',
  'GetRoomOrderByType',
  'GetRoomShutdownCountdowns',
  'GetRoomTimedShutdownCountdowns',
  'GetSecondaryCentrals',
  'GetSingleCentralModeStatus',
  'GetSubControlAccount',
  'GetSubControlClients',
  'GetSubControlConfig',
  'GetSupportContacts',
  'GetUISetting',
  'GetUpdateStatus',
  'GetWeather',
  'GetWebsocketStatus',
  'ImportComputers',
  'KickSubControlClient',
  'ListSubControlAccounts',
  'PatrolLightRooms',
  'PatrolRooms',
  'ReloadIPMappings',
  'RemoveKnownComputer',
  'RemoveSubControlIP',
  'RequestDevices',
  'RestartLightPatrol',
  'SaveAcSettings',
  'SaveAllRoomModeCache',
  'SaveBasicSettings',
  'SaveKnownDevices',
  'SaveLightSettings',
  'SaveLoginCredentials',
  'SaveRoomModeCache',
  'SaveRoomOrder',
  'SaveRoomOrderByType',
  'SaveRoomSetting',
  'SaveRoomSettingToDB',
  'SaveSecondaryCentrals',
  'SaveUISetting',
  'SearchCities',
  'SetCardColumns',
  'SetClientsTotal',
  'SetLightClientsTotal',
  'SetRoomGroups',
  'SetSingleCentralMode',
  'SetSubControlAccountPermissions',
  'SetSubControlEnabled',
  'SetWeatherCity',
  'StartUpdate',
  'SyncComputerBindings',
  'SyncLightComputerBindings',
  'UnbindComputer',
  'UnbindLightComputer',
  'UpdateLightMachines',
  'UpdateLightRoomNo',
  'UpdateMachines',
  'UpdateRoomGroup',
  'UpdateRoomNo',
  'UpdateSecondaryCentral',
  'UpdateSubControlAccount',
  'UpdateSubControlAccountPassword',
] as const
