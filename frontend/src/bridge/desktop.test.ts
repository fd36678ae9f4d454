import { describe, expect, it, vi } from 'vitest'
import { DesktopConnection, desktopRelay } from './desktop'
import { CallTimeout } from './transport'

describe('DesktopConnection', () => {
  it('posts the call as JSON and reads the answer text', async () => {
    const posted: string[] = []
    const conn = new DesktopConnection({
      postMessage: async (m: string) => {
        posted.push(m)
        return '{"result":{"connected":true}}'
      },
    })
    await expect(conn.call('GetWebsocketStatus', [1, 'a'], 1000)).resolves.toEqual({ connected: true })
    expect(JSON.parse(posted[0])).toEqual({ method: 'GetWebsocketStatus', args: [1, 'a'] })
  })

  it.each([
    ['{"error":"unknown method"}', 'unknown method'],
    ['not json', 'bad answer to X'],
    ['42', 'bad answer to X'],
  ])('%s fails with %s', async (reply, text) => {
    const conn = new DesktopConnection({ postMessage: async () => reply })
    await expect(conn.call('X', [], 1000)).rejects.toThrow(text)
  })
})

// A window of its own with a stand-in for the program's relay: it keeps the calls it gets, and the
// test answers them.
function windowWithRelay(relay: boolean) {
  const win = Object.assign(new EventTarget(), { CustomEvent }) as unknown as Window
  const calls: { id: unknown; text: string }[] = []
  if (relay) {
    win.addEventListener('velquon:hello', () => win.dispatchEvent(new CustomEvent('velquon:here')))
    win.addEventListener('velquon:call', (e) => calls.push(JSON.parse((e as CustomEvent).detail)))
  }
  const answer = (detail: unknown) => win.dispatchEvent(new CustomEvent('velquon:answer', { detail }))
  return { win, calls, answer }
}

describe('desktopRelay', () => {
  it('is absent where no relay answers the greeting', () => {
    expect(desktopRelay(windowWithRelay(false).win)).toBeUndefined()
  })

  it('matches answers to calls by id, in whatever order they come', async () => {
    const { win, calls, answer } = windowWithRelay(true)
    const conn = new DesktopConnection(desktopRelay(win)!)
    const first = conn.call('GetWebsocketStatus', [], 1000)
    const second = conn.call('GetConfig', ['x'], 1000)
    expect(calls.map((c) => JSON.parse(c.text))).toEqual([
      { method: 'GetWebsocketStatus', args: [] },
      { method: 'GetConfig', args: ['x'] },
    ])
    answer(JSON.stringify({ id: calls[1].id, text: '{"result":2}' }))
    answer(JSON.stringify({ id: calls[0].id, text: '{"result":1}' }))
    await expect(second).resolves.toBe(2)
    await expect(first).resolves.toBe(1)
  })

  it('ignores answers it cannot match and fails a call the program left unanswered', async () => {
    const { win, calls, answer } = windowWithRelay(true)
    const conn = new DesktopConnection(desktopRelay(win)!)
    const pending = conn.call('X', [], 1000)
    let settled = false
    pending.then(
      () => (settled = true),
      () => (settled = true),
    )
    for (const detail of ['not json', '{"id":999,"text":"{}"}', '{"text":"{}"}', { id: calls[0].id, text: '{}' }]) {
      answer(detail)
    }
    await Promise.resolve()
    expect(settled).toBe(false)
    // A refused call comes back without a text.
    answer(JSON.stringify({ id: calls[0].id }))
    await expect(pending).rejects.toThrow('bad answer to X')
  })

  it('gives up on a call left unanswered past its bound and drops the late answer', async () => {
    vi.useFakeTimers()
    try {
      const { win, calls, answer } = windowWithRelay(true)
      const conn = new DesktopConnection(desktopRelay(win)!)
      const pending = conn.call('SaveAcSettings', [{}], 5000)
      const outcome = pending.catch((e: Error) => e)
      await vi.advanceTimersByTimeAsync(4999)
      answer(JSON.stringify({ id: 999, text: '{"result":1}' }))
      await vi.advanceTimersByTimeAsync(1)
      const e = await outcome
      expect(e).toBeInstanceOf(CallTimeout)
      expect((e as Error).message).toBe('请求超时，请稍后重试')
      // Too late: nothing waits for it any more.
      answer(JSON.stringify({ id: calls[0].id, text: '{"result":1}' }))
    } finally {
      vi.useRealTimers()
    }
  })
})
