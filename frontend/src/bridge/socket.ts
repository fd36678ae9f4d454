import { BridgeError, bounded, type EventSink, type Transport } from './transport'

interface Pending {
  resolve: (value: unknown) => void
  reject: (reason: Error) => void
}

type SocketFactory = (url: string) => WebSocket

// The test host's loopback WebSocket: calls carry an id and their answers may come in any order.
// Calls made before the socket opens wait for it; when it closes every call in flight is rejected
// and later calls fail at once.
export class SocketConnection implements Transport {
  readonly kind = 'socket' as const
  private readonly pending = new Map<number, Pending>()
  private readonly queued: string[] = []
  private nextId = 1
  private closed = false
  private readonly socket: WebSocket

  constructor(
    url: string,
    private readonly onEvent: EventSink,
    factory: SocketFactory = (u) => new WebSocket(u),
  ) {
    this.socket = factory(url)
    this.socket.onopen = () => {
      for (const frame of this.queued.splice(0)) this.socket.send(frame)
    }
    this.socket.onmessage = (ev: MessageEvent) => this.receive(ev.data)
    this.socket.onclose = () => this.shut('bridge connection closed')
    this.socket.onerror = () => this.shut('bridge connection failed')
  }

  call(method: string, args: unknown[], timeoutMs: number): Promise<unknown> {
    if (this.closed) return Promise.reject(new BridgeError('bridge connection closed'))
    const id = this.nextId++
    const frame = JSON.stringify({ id, method, args })
    const answer = new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject })
      if (this.socket.readyState === WebSocket.OPEN) this.socket.send(frame)
      else this.queued.push(frame)
    })
    return bounded(method, timeoutMs, answer, () => {
      this.pending.delete(id)
      const at = this.queued.indexOf(frame)
      if (at >= 0) this.queued.splice(at, 1)
    })
  }

  get inFlight(): number {
    return this.pending.size
  }

  private receive(text: unknown): void {
    if (typeof text !== 'string') return
    let parsed: unknown
    try {
      parsed = JSON.parse(text)
    } catch {
      return
    }
    if (!parsed || typeof parsed !== 'object') return
    const msg = parsed as { event?: unknown; data?: unknown; id?: unknown; error?: unknown; result?: unknown }
    if (typeof msg.event === 'string') {
      this.onEvent(msg.event, msg.data)
      return
    }
    const id = msg.id
    const waiting = typeof id === 'number' ? this.pending.get(id) : undefined
    if (!waiting) return
    this.pending.delete(id as number)
    if ('error' in msg) waiting.reject(new BridgeError(String(msg.error)))
    else waiting.resolve(msg.result)
  }

  private shut(reason: string): void {
    if (this.closed) return
    this.closed = true
    this.queued.length = 0
    const waiting = [...this.pending.values()]
    this.pending.clear()
    for (const p of waiting) p.reject(new BridgeError(reason))
  }
}

// ws://<host>/bridge?token=T, or the full address in the page's `bridge` parameter.
export function socketUrl(location: { host: string; search: string }): string {
  const params = new URLSearchParams(location.search)
  const explicit = params.get('bridge')
  if (explicit) return explicit
  const token = params.get('token') ?? ''
  return `ws://${location.host}/bridge?token=${encodeURIComponent(token)}`
}
