// What the operations see of the program: a call by name and a stream of named events.
export interface Transport {
  readonly kind: 'mock' | 'desktop' | 'socket'
  // Rejects with a CallTimeout when no answer came within `timeoutMs`; a late answer is dropped.
  call(method: string, args: unknown[], timeoutMs: number): Promise<unknown>
}

export type EventSink = (event: string, data: unknown) => void

export class BridgeError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'BridgeError'
  }
}

export const CALL_TIMEOUT_TEXT = '请求超时，请稍后重试'

// A call the program did not answer in time.
export class CallTimeout extends BridgeError {
  constructor(readonly method: string) {
    super(CALL_TIMEOUT_TEXT)
    this.name = 'CallTimeout'
  }
}

// Settles as `work` does, or rejects with a CallTimeout after `ms` and runs `forget`.
export function bounded<T>(method: string, ms: number, work: Promise<T>, forget: () => void = () => {}): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => {
      forget()
      reject(new CallTimeout(method))
    }, ms)
    work.then(
      (v) => {
        clearTimeout(timer)
        resolve(v)
      },
      (e: unknown) => {
        clearTimeout(timer)
        reject(e)
      },
    )
  })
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
