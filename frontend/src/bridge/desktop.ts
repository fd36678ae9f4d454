import { BridgeError, bounded, type Transport } from './transport'

export interface CallBound {
  method: string
  ms: number
}

export interface DesktopHandler {
  // The answer's text; a call given up on after `bound.ms` is forgotten, so its late answer is
  // dropped.
  postMessage(message: string, bound: CallBound): Promise<unknown>
}

// The desktop program's relay, which it puts into the top frame of its own pages only: a call goes
// out as an event on the window and its answer comes back as one, matched by id.
export const RELAY_HELLO = 'velquon:hello'
export const RELAY_HERE = 'velquon:here'
export const RELAY_CALL = 'velquon:call'
export const RELAY_ANSWER = 'velquon:answer'

// The relay as a handler, or undefined when none answers (the page is not in the desktop program).
export function desktopRelay(win: Window): DesktopHandler | undefined {
  const EventType = (win as unknown as { CustomEvent: typeof CustomEvent }).CustomEvent
  let here = false
  const onHere = () => {
    here = true
  }
  // The relay answers the greeting at once, inside this dispatch.
  win.addEventListener(RELAY_HERE, onHere)
  win.dispatchEvent(new EventType(RELAY_HELLO))
  win.removeEventListener(RELAY_HERE, onHere)
  if (!here) return undefined

  const pending = new Map<number, (text: unknown) => void>()
  let next = 1
  win.addEventListener(RELAY_ANSWER, (ev: Event) => {
    const detail = (ev as CustomEvent).detail
    if (typeof detail !== 'string') return
    let answer: { id?: unknown; text?: unknown }
    try {
      answer = JSON.parse(detail)
    } catch {
      return
    }
    if (typeof answer?.id !== 'number') return
    const resolve = pending.get(answer.id)
    if (!resolve) return
    pending.delete(answer.id)
    resolve(answer.text)
  })
  return {
    postMessage(message: string, bound: CallBound): Promise<unknown> {
      const id = next++
      const answer = new Promise((resolve) => {
        pending.set(id, resolve)
        win.dispatchEvent(new EventType(RELAY_CALL, { detail: JSON.stringify({ id, text: message }) }))
      })
      return bounded(bound.method, bound.ms, answer, () => pending.delete(id))
    },
  }
}

// The desktop program's script-message handler: every answer is a JSON text holding either
// `result` or `error`.
export class DesktopConnection implements Transport {
  readonly kind = 'desktop' as const

  constructor(private readonly handler: DesktopHandler) {}

  async call(method: string, args: unknown[], timeoutMs: number): Promise<unknown> {
    const reply = await this.handler.postMessage(JSON.stringify({ method, args }), { method, ms: timeoutMs })
    let answer: unknown
    try {
      answer = typeof reply === 'string' ? JSON.parse(reply) : reply
    } catch {
      throw new BridgeError(`bad answer to ${method}`)
    }
    if (!answer || typeof answer !== 'object') throw new BridgeError(`bad answer to ${method}`)
    if ('error' in answer) throw new BridgeError(String(answer.error))
    return (answer as { result?: unknown }).result
  }
}
