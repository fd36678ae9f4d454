import { describe, expect, it, vi } from 'vitest'
import { SocketConnection, socketUrl } from './socket'

// Just enough of a WebSocket to drive the connection by hand.
class FakeSocket {
  static readonly OPEN = 1
  readyState = 0
  sent: unknown[] = []
  onopen: (() => void) | null = null
  onmessage: ((ev: { data: unknown }) => void) | null = null
  onclose: (() => void) | null = null
  onerror: (() => void) | null = null
  send(text: string) {
    this.sent.push(JSON.parse(text))
  }
  open() {
    this.readyState = 1
    this.onopen?.()
  }
  deliver(msg: unknown) {
    this.onmessage?.({ data: typeof msg === 'string' ? msg : JSON.stringify(msg) })
  }
}

function connect() {
  let socket!: FakeSocket
  const events: Array<[string, unknown]> = []
  const conn = new SocketConnection('ws://test/bridge', (name, data) => events.push([name, data]), () => {
    socket = new FakeSocket()
    return socket as unknown as WebSocket
  })
  return { conn, socket, events }
}

describe('SocketConnection', () => {
  it('holds calls until the socket opens, then answers them by id in any order', async () => {
    const { conn, socket } = connect()
    const a = conn.call('GetConfig', [], 1000)
    const b = conn.call('ControlRoom', [{ roomNo: '101' }], 1000)
    expect(socket.sent).toEqual([])
    socket.open()
    expect(socket.sent).toEqual([
      { id: 1, method: 'GetConfig', args: [] },
      { id: 2, method: 'ControlRoom', args: [{ roomNo: '101' }] },
    ])
    socket.deliver({ id: 2, result: { code: 0, msg: '' } })
    socket.deliver({ id: 1, error: 'boom' })
    await expect(b).resolves.toEqual({ code: 0, msg: '' })
    await expect(a).rejects.toThrow('boom')
    expect(conn.inFlight).toBe(0)
  })

  it('a null result is an answer, not a failure', async () => {
    const { conn, socket } = connect()
    socket.open()
    const p = conn.call('ForceQuit', [], 1000)
    socket.deliver({ id: 1, result: null })
    await expect(p).resolves.toBeNull()
  })

  it('delivers events and ignores what it cannot read', () => {
    const { socket, events } = connect()
    socket.open()
    socket.deliver('not json')
    socket.deliver({ id: 99, result: 1 })
    socket.deliver({ event: 'websocket-status', data: { connected: true } })
    expect(events).toEqual([['websocket-status', { connected: true }]])
  })

  it.each(['onclose', 'onerror'] as const)('%s rejects every call in flight and every later call', async (how) => {
    const { conn, socket } = connect()
    const queued = conn.call('GetConfig', [], 1000)
    socket.open()
    const sent = conn.call('GetDevices', [], 1000)
    socket[how]?.()
    await expect(queued).rejects.toThrow(/bridge connection/)
    await expect(sent).rejects.toThrow(/bridge connection/)
    await expect(conn.call('GetConfig', [], 1000)).rejects.toThrow(/bridge connection/)
  })

  it('gives up on an unanswered call after its bound, queued or sent, and drops its late answer', async () => {
    vi.useFakeTimers()
    try {
      const { conn, socket } = connect()
      const queued = conn.call('GetConfig', [], 3000).catch((e: Error) => e)
      await vi.advanceTimersByTimeAsync(3000)
      expect(await queued).toMatchObject({ name: 'CallTimeout', message: '请求超时，请稍后重试' })
      socket.open()
      // The given-up call never goes out.
      expect(socket.sent).toEqual([])
      const sent = conn.call('SaveAcSettings', [{}], 3000).catch((e: Error) => e)
      await vi.advanceTimersByTimeAsync(3000)
      expect(await sent).toMatchObject({ name: 'CallTimeout' })
      expect(conn.inFlight).toBe(0)
      socket.deliver({ id: 2, result: { success: true } })
      const answered = conn.call('GetConfig', [], 3000)
      socket.deliver({ id: 3, result: 1 })
      await expect(answered).resolves.toBe(1)
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('socketUrl', () => {
  it.each([
    [{ host: '127.0.0.1:4000', search: '?token=abc' }, 'ws://127.0.0.1:4000/bridge?token=abc'],
    [{ host: '127.0.0.1:4000', search: '?token=a%26b' }, 'ws://127.0.0.1:4000/bridge?token=a%26b'],
    [{ host: 'h:1', search: '' }, 'ws://h:1/bridge?token='],
    [{ host: 'h:1', search: '?token=t&bridge=ws%3A%2F%2F127.0.0.1%3A9%2Fbridge%3Ftoken%3Dz' }, 'ws://127.0.0.1:9/bridge?token=z'],
  ])('%j -> %s', (loc, want) => {
    expect(socketUrl(loc)).toBe(want)
  })
})
