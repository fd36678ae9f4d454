// What the operations see of the program: a call by name and a stream of named events.
export interface Transport {
  readonly kind: 'mock' | 'desktop' | 'socket'
  call(method: string, args: unknown[]): Promise<unknown>
}

export type EventSink = (event: string, data: unknown) => void

export class BridgeError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'BridgeError'
  }
}

// The shape a test injects as window.__velquonMockBridge before the page script runs.
export interface MockBridgeShape {
  call(method: string, args: unknown[]): Promise<unknown>
  subscribe(listener: (event: string, data: unknown) => void): void
}

export const WINDOW_MINIMISE = 'window:minimise'
export const WINDOW_TOGGLE_MAXIMISE = 'window:toggleMaximise'
export const WINDOW_START_DRAG = 'window:startDrag'

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message
  if (typeof e === 'string') return e
  return ''
}
