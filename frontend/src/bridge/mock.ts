import type { EventSink, MockBridgeShape, Transport } from './transport'

// A test's stand-in for the program, injected before the page script ran.
export class MockConnection implements Transport {
  readonly kind = 'mock' as const

  constructor(
    private readonly mock: MockBridgeShape,
    onEvent: EventSink,
  ) {
    mock.subscribe(onEvent)
  }

  call(method: string, args: unknown[]): Promise<unknown> {
    try {
      return Promise.resolve(this.mock.call(method, args))
    } catch (e) {
      return Promise.reject(e)
    }
  }
}
