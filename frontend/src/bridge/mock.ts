import { bounded, type EventSink, type MockBridgeShape, type Transport } from './transport'

// A test's stand-in for the program, injected before the page script ran.
export class MockConnection implements Transport {
  readonly kind = 'mock' as const

  constructor(
    private readonly mock: MockBridgeShape,
    onEvent: EventSink,
  ) {
    mock.subscribe(onEvent)
  }

  call(method: string, args: unknown[], timeoutMs: number): Promise<unknown> {
    let answer: Promise<unknown>
    try {
      answer = Promise.resolve(this.mock.call(method, args))
    } catch (e) {
      answer = Promise.reject(e)
    }
    return bounded(method, timeoutMs, answer)
  }
}
