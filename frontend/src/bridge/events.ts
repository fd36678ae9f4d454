import type {
  AccountKickedEvent,
  AcSettingsSavedEvent,
  ClientInfo,
  ClientOfflineEvent,
  DevicesUpdatedEvent,
  IPScannerStatusEvent,
  Json,
  JsonObject,
  LogEntry,
  ServerConfigUpdatedEvent,
  StateUpdateEvent,
  SubControlClientConnectEvent,
  SubControlClientDisconnectEvent,
  UpdateInfo,
  UpdateStatusEvent,
  WebSocketStatusEvent,
} from './types'
import { carry, type Carried } from './carrier'

// Every event the program raises, with its payload. The payloads are what the program sends;
// parts it passes on from the backend unchanged (a light-settings map, the light-room list) are
// JSON of whatever shape and are read defensively.
const EVENTS = {
  'oplog-added': carry<LogEntry>(),
  'state-update': carry<StateUpdateEvent>(),
  'devices-updated': carry<DevicesUpdatedEvent>(),
  'server-config-updated': carry<ServerConfigUpdatedEvent>(),
  'websocket-status': carry<WebSocketStatusEvent>(),
  'ac-settings-saved': carry<AcSettingsSavedEvent>(),
  'light-settings-updated': carry<JsonObject>(),
  'light-rooms-updated': carry<Json>(),
  'account-kicked': carry<AccountKickedEvent>(),
  'version-push': carry<UpdateInfo>(),
  'update-status': carry<UpdateStatusEvent>(),
  'client-online': carry<ClientInfo>(),
  'client-offline': carry<ClientOfflineEvent>(),
  'subcontrol-client-connect': carry<SubControlClientConnectEvent>(),
  'subcontrol-client-disconnect': carry<SubControlClientDisconnectEvent>(),
  'ip-scanner-status': carry<IPScannerStatusEvent>(),
}

export type EventMap = { [K in keyof typeof EVENTS]: Carried<(typeof EVENTS)[K]> }
export type EventName = keyof EventMap

// Every event name, for the test that checks them against the program's.
export const eventNames = Object.keys(EVENTS) as EventName[]

export type EventCallback<T> = (data: T) => void

// Subscribers by event name. Each subscription is its own entry, so removing one never touches
// another component's handler of the same name. The transports deliver untyped frames; the map
// types what the program sends under each name.
export class EventHub<M extends object = EventMap> {
  private readonly subscribers = new Map<keyof M, Set<{ cb: EventCallback<never> }>>()

  on<K extends keyof M>(name: K, cb: EventCallback<M[K]>): () => void {
    const entry = { cb: cb as EventCallback<never> }
    let set = this.subscribers.get(name)
    if (!set) {
      set = new Set()
      this.subscribers.set(name, set)
    }
    set.add(entry)
    return () => {
      const current = this.subscribers.get(name)
      if (!current) return
      current.delete(entry)
      if (current.size === 0) this.subscribers.delete(name)
    }
  }

  emit(name: string, data: unknown): void {
    const set = this.subscribers.get(name as keyof M)
    if (!set) return
    // A handler may remove itself or others while we deliver.
    for (const entry of [...set]) {
      if (!set.has(entry)) continue
      try {
        ;(entry.cb as EventCallback<unknown>)(data)
      } catch (e) {
        console.error(`event handler for "${name}" failed`, e)
      }
    }
  }

  count(name: keyof M): number {
    return this.subscribers.get(name)?.size ?? 0
  }
}
