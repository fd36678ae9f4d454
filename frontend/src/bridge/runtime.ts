import { DesktopConnection, desktopRelay } from './desktop'
import { EventHub, type EventCallback, type EventMap } from './events'
import { MockConnection } from './mock'
import { SocketConnection, socketUrl } from './socket'
import {
  WINDOW_MINIMISE,
  WINDOW_START_DRAG,
  WINDOW_TOGGLE_MAXIMISE,
  type MockBridgeShape,
  type Transport,
} from './transport'

declare global {
  interface Window {
    __velquonMockBridge?: MockBridgeShape
    __velquonEvent?: (name: string, data: unknown) => void
  }
}

export interface Bridge {
  readonly transport: Transport
  readonly events: EventHub
}

// Mock first (tests), then the desktop program's handler, else the test host's socket.
export function createBridge(win: Window): Bridge {
  const events = new EventHub()
  const sink = (name: string, data: unknown) => events.emit(name, data)
  // The desktop shell delivers events by calling this; it does not queue them, so define it now.
  win.__velquonEvent = sink
  let transport: Transport
  const desktop = win.__velquonMockBridge ? undefined : desktopRelay(win)
  if (win.__velquonMockBridge) transport = new MockConnection(win.__velquonMockBridge, sink)
  else if (desktop) transport = new DesktopConnection(desktop)
  else transport = new SocketConnection(socketUrl(win.location), sink)
  installDragRegions(win, transport)
  return { transport, events }
}

// The computed custom property inherits, so the target's own value already tells whether the
// nearest element that says anything says "drag" or "no-drag".
export function isDragTarget(win: Window, target: EventTarget | null): boolean {
  const ElementType = (win as unknown as { Element: typeof Element }).Element
  if (!(target instanceof ElementType)) return false
  return win.getComputedStyle(target).getPropertyValue('--velquon-drag').trim() === 'drag'
}

function installDragRegions(win: Window, transport: Transport): void {
  if (transport.kind === 'socket') return
  win.document.addEventListener('mousedown', (ev: MouseEvent) => {
    if (ev.button !== 0 || !isDragTarget(win, ev.target)) return
    transport.call(WINDOW_START_DRAG, [], CALL_TIMEOUT_MS).catch(() => {})
  })
}

// How long a page call may take: the local operations, and those that wait on the backend or the
// public web services, whose own requests have bounds of several seconds each.
export const CALL_TIMEOUT_MS = 15_000
export const NETWORK_CALL_TIMEOUT_MS = 45_000

const bridge = createBridge(window)

// Every call ends: the program's answer, or a CallTimeout once `timeoutMs` have passed.
export function call<T>(method: string, timeoutMs: number, args: unknown[]): Promise<T> {
  return bridge.transport.call(method, args, timeoutMs) as Promise<T>
}

// Every delivery until the returned function is called; it removes this subscription alone.
export function EventsOn<K extends keyof EventMap>(name: K, cb: EventCallback<EventMap[K]>): () => void {
  return bridge.events.on(name, cb)
}

// How many subscriptions of the event are live (for tests of components that must let go).
export function subscriberCount(name: keyof EventMap): number {
  return bridge.events.count(name)
}

function windowCall(method: string): Promise<void> {
  if (bridge.transport.kind === 'socket') return Promise.resolve()
  return bridge.transport.call(method, [], CALL_TIMEOUT_MS).then(() => undefined)
}

export function WindowMinimise(): Promise<void> {
  return windowCall(WINDOW_MINIMISE)
}

export function WindowToggleMaximise(): Promise<void> {
  return windowCall(WINDOW_TOGGLE_MAXIMISE)
}

export function transportKind(): Transport['kind'] {
  return bridge.transport.kind
}
