import { DesktopConnection, desktopRelay } from './desktop'
import { EventHub, type EventCallback } from './events'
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
    transport.call(WINDOW_START_DRAG, []).catch(() => {})
  })
}

const bridge = createBridge(window)

export function call<T>(method: string, ...args: unknown[]): Promise<T> {
  return bridge.transport.call(method, args) as Promise<T>
}

// Every delivery until the returned function is called; it removes this subscription alone.
export function EventsOn(name: string, cb: EventCallback): () => void {
  return bridge.events.on(name, cb)
}

// How many subscriptions of the event are live (for tests of components that must let go).
export function subscriberCount(name: string): number {
  return bridge.events.count(name)
}

function windowCall(method: string): Promise<void> {
  if (bridge.transport.kind === 'socket') return Promise.resolve()
  return bridge.transport.call(method, []).then(() => undefined)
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
