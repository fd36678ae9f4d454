// Small stand-ins for a client PC and a sub-control terminal, speaking to the test host over loopback.
import { expect } from '@playwright/test'
import WebSocket from 'ws'
import type { Cafe } from './fixtures'

// The port a service of the test host listens on, from the line it logs when it starts.
export async function servicePort(cafe: Cafe, startLine: string): Promise<number> {
  const pattern = new RegExp(`${startLine} \\{"port":(\\d+)\\}`)
  let port = 0
  await expect
    .poll(() => {
      const m = cafe.testhostLog().match(pattern)
      port = m ? Number(m[1]) : 0
      return port
    })
    .toBeGreaterThan(0)
  return port
}

// One WebSocket peer that keeps every JSON message it received.
export class Peer {
  readonly messages: any[] = []
  private closed = false

  private constructor(private readonly ws: WebSocket) {
    ws.on('message', (data) => {
      try {
        this.messages.push(JSON.parse(String(data)))
      } catch {
        this.messages.push(String(data))
      }
    })
    ws.on('close', () => (this.closed = true))
    ws.on('error', () => (this.closed = true))
  }

  static connect(url: string): Promise<Peer> {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url)
      ws.once('open', () => resolve(new Peer(ws)))
      ws.once('error', reject)
    })
  }

  send(message: unknown): void {
    this.ws.send(JSON.stringify(message))
  }

  isClosed(): boolean {
    return this.closed
  }

  // The messages whose `key` (cmd for client PCs, type for terminals) is `value`.
  of(key: string, value: string): any[] {
    return this.messages.filter((m) => m && typeof m === 'object' && m[key] === value)
  }

  async next(key: string, value: string, after = 0): Promise<any> {
    await expect.poll(() => this.of(key, value).length, { message: `waiting for ${key} ${value}` }).toBeGreaterThan(after)
    return this.of(key, value)[after]
  }

  close(): void {
    this.ws.close()
  }
}

export async function clientPc(cafe: Cafe): Promise<Peer> {
  const port = await servicePort(cafe, 'WebSocket服务器启动成功')
  return Peer.connect(`ws://127.0.0.1:${port}/ws`)
}

export async function terminal(cafe: Cafe): Promise<Peer> {
  const port = await servicePort(cafe, '副中控WebSocket服务器启动')
  return Peer.connect(`ws://127.0.0.1:${port}/ws`)
}

// Registers as the fixture cafe's machine 1 (room 101) and answers the registration's answer.
export async function registerPc(pc: Peer): Promise<any> {
  const before = pc.of('cmd', 'CLIENT_REGISTER_ACK').length
  pc.send({ cmd: 'CLIENT_REGISTER', clientId: 'pc-e2e-1', machineNo: '1', computerName: 'PC-001', ip: '127.0.0.101' })
  return pc.next('cmd', 'CLIENT_REGISTER_ACK', before)
}

// Logs in and answers the auth_result.
export async function terminalLogin(t: Peer, username: string, password: string): Promise<any> {
  const before = t.of('type', 'auth_result').length
  t.send({ cmd: 'auth', username, password })
  return t.next('type', 'auth_result', before)
}
