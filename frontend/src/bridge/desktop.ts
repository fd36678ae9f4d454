import { BridgeError, type Transport } from './transport'

export interface DesktopHandler {
  postMessage(message: string): Promise<unknown>
}

// The desktop program's script-message handler: every answer is a JSON text holding either
// `result` or `error`.
export class DesktopConnection implements Transport {
  readonly kind = 'desktop' as const

  constructor(private readonly handler: DesktopHandler) {}

  async call(method: string, args: unknown[]): Promise<unknown> {
    const reply = await this.handler.postMessage(JSON.stringify({ method, args }))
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
