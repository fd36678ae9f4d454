import type { MockBridgeShape } from '../transport'

// Called with the operation's positional arguments, typed as the test expects them.
export type MockHandler = (...args: never[]) => unknown

export interface MockCall {
  method: string
  args: unknown[]
}

// The program's stand-in for unit tests: answers by operation name, records every call, and
// delivers events to the bridge. A method without an answer fails, as an unknown one would.
export class MockBridge implements MockBridgeShape {
  readonly calls: MockCall[] = []
  private readonly handlers = new Map<string, MockHandler>()
  private readonly listeners: Array<(event: string, data: unknown) => void> = []

  call(method: string, args: unknown[]): Promise<unknown> {
    this.calls.push({ method, args })
    const handler = this.handlers.get(method)
    if (!handler) {
      if (method.startsWith('window:')) return Promise.resolve(null)
      return Promise.reject(new Error(`no mock answer for ${method}`))
    }
    try {
      return Promise.resolve((handler as (...a: unknown[]) => unknown)(...args))
    } catch (e) {
      return Promise.reject(e)
    }
  }

  subscribe(listener: (event: string, data: unknown) => void): void {
    this.listeners.push(listener)
  }

  // Answers `method` through `handler` (called with the positional arguments).
  on(method: string, handler: MockHandler): this {
    this.handlers.set(method, handler)
    return this
  }

  // Answers `method` with a fixed value.
  answer(method: string, value: unknown): this {
    return this.on(method, () => structuredClone(value))
  }

  // Makes `method` fail with `text`, as the program's error edge does.
  fail(method: string, text = 'failed'): this {
    return this.on(method, () => {
      throw new Error(text)
    })
  }

  emit(event: string, data: unknown): void {
    for (const l of this.listeners) l(event, data)
  }

  argsOf(method: string): unknown[][] {
    return this.calls.filter((c) => c.method === method).map((c) => c.args)
  }

  methods(): string[] {
    return this.calls.map((c) => c.method)
  }

  // Forgets answers and calls; the bridge's own subscription stays.
  reset(): void {
    this.calls.length = 0
    this.handlers.clear()
  }
}

export function mockBridge(): MockBridge {
  const m = window.__velquonMockBridge
  if (!(m instanceof MockBridge)) throw new Error('the mock bridge is not installed')
  return m
}
