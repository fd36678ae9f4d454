// Per test: a fake backend and a test host on free loopback ports with a fresh data folder, and
// the built pages opened at the login route. Nothing is built here: scripts/test builds first.
import { test as base, expect, type Page } from '@playwright/test'
import { spawn, spawnSync, type ChildProcess } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync, openSync, closeSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..')
export const BIN_DIR = process.env.VELQUON_BIN_DIR ?? path.join(process.env.BUILD_DIR ?? path.join(ROOT, 'build'), 'bin')
// The built pages; the page benchmark may point at another build to compare with.
export const DIST_DIR = process.env.VELQUON_DIST_DIR ?? path.join(ROOT, 'frontend', 'dist')

// The fixture cafe's backend account.
export const ACCOUNT = { username: 'cafe01', password: 'cafe01-pass' }

// A data message the fake backend received.
export interface BackendFrame {
  connection: number
  message: any
}

export interface Cafe {
  dir: string
  token: string
  bridgePort: number
  backendWsPort: number
  backendHttpPort: number
  // The page address with the bridge token, at the given route.
  url(route?: string): string
  // What the fake backend received so far, in order.
  backendFrames(): BackendFrame[]
  // The test host's log so far.
  testhostLog(): string
  // Ends the fake backend, so the test host's link goes down (and stays down).
  stopBackend(): Promise<void>
}

export interface CafeOptions {
  // Extra flags for fake-backend, e.g. ['--reject-auth'].
  backendArgs: string[]
  // Extra flags for the test host.
  testhostArgs: string[]
  // The demo account's machine totals in the test host's database first, as scripts/run gives them.
  demoTotals?: boolean
}

// The public web services (weather, geolocation, city search) point at the fake backend's HTTP
// side, so no request or name look-up leaves loopback.
function webServicesArgs(backendHttpPort: number): string[] {
  return ['--web-services', `http://127.0.0.1:${backendHttpPort}`]
}

// The test host takes its token from a file only its owner may read; a token on the command line
// would be visible to every process on the machine.
function bridgeTokenArgs(dir: string, token: string): string[] {
  const file = path.join(dir, 'bridge-token')
  writeFileSync(file, token, { mode: 0o600 })
  return ['--bridge-token-file', file]
}

function waitForOutput(child: ChildProcess, read: () => string, pattern: RegExp, what: string): Promise<RegExpMatchArray> {
  return new Promise((resolve, reject) => {
    const deadline = Date.now() + 15_000
    const poll = () => {
      const m = read().match(pattern)
      if (m) return resolve(m)
      if (child.exitCode !== null) return reject(new Error(`${what} exited (${child.exitCode}):\n${read()}`))
      if (Date.now() > deadline) return reject(new Error(`${what} did not start:\n${read()}`))
      setTimeout(poll, 25)
    }
    poll()
  })
}

function readText(file: string): string {
  return existsSync(file) ? readFileSync(file, 'utf8') : ''
}

async function stop(child: ChildProcess | undefined): Promise<void> {
  if (!child || child.exitCode !== null || child.signalCode !== null) return
  const gone = new Promise<void>((resolve) => child.once('exit', () => resolve()))
  child.kill('SIGTERM')
  const timer = setTimeout(() => child.kill('SIGKILL'), 5_000)
  await gone
  clearTimeout(timer)
}

// Every program started here that has not ended yet: killed when the worker ends.
const running = new Set<ChildProcess>()
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL')
})

// setpriv (util-linux) makes a program die with this worker even when the worker is killed
// outright and its exit handlers never run.
const SETPRIV = '/usr/bin/setpriv'

function start(exe: string, args: string[], logFile: string): ChildProcess {
  const fd = openSync(logFile, 'w')
  const [file, argv] = existsSync(SETPRIV) ? [SETPRIV, ['--pdeathsig', 'KILL', exe, ...args]] : [exe, args]
  const child = spawn(file, argv, { stdio: ['ignore', fd, fd] })
  closeSync(fd)
  running.add(child)
  child.once('exit', () => running.delete(child))
  return child
}

export async function startCafe(options: CafeOptions): Promise<{ cafe: Cafe; stop: () => Promise<void> }> {
  for (const f of [path.join(BIN_DIR, 'fake-backend'), path.join(BIN_DIR, 'velquon-testhost'), path.join(DIST_DIR, 'index.html')]) {
    if (!existsSync(f)) throw new Error(`${f} is missing: build first (scripts/test builds everything)`)
  }
  const dir = mkdtempSync(path.join(tmpdir(), 'velquon-e2e-'))
  const token = randomBytes(16).toString('hex')
  const backendLog = path.join(dir, 'fake-backend.log')
  const framesFile = path.join(dir, 'backend-frames.jsonl')
  const hostLog = path.join(dir, 'testhost.log')

  const backend = start(
    path.join(BIN_DIR, 'fake-backend'),
    ['--ws-port', '0', '--http-port', '0', '--record', framesFile, '--web-services', path.join(dir, 'web-services'), ...options.backendArgs],
    backendLog,
  )
  let host: ChildProcess | undefined
  const stopAll = async () => {
    await Promise.all([stop(host), stop(backend)])
    if (!process.env.VELQUON_KEEP_E2E_DIRS) rmSync(dir, { recursive: true, force: true })
  }
  try {
    const ports = await waitForOutput(backend, () => readText(backendLog), /ws ws:\/\/127\.0\.0\.1:(\d+)\s+http http:\/\/127\.0\.0\.1:(\d+)/, 'fake-backend')
    const backendWsPort = Number(ports[1])
    const backendHttpPort = Number(ports[2])
    // The weather card's services on loopback: nothing the program asks leaves the machine.
    const services = readText(backendLog).match(/services (https:\/\/127\.0\.0\.1:\d+) (\S+)/)
    if (!services) throw new Error(`fake-backend named no web services:\n${readText(backendLog)}`)
    const serviceArgs = [
      '--geo-service', `http://127.0.0.1:${backendHttpPort}`,
      '--weather-service', `http://127.0.0.1:${backendHttpPort}`,
      '--city-search-service', services[1],
      '--services-ca', services[2],
    ]
    if (options.demoTotals) {
      const seeded = spawnSync(path.join(BIN_DIR, 'demo-seed'), [path.join(dir, 'data')], { encoding: 'utf8' })
      if (seeded.status !== 0) throw new Error(`demo-seed failed: ${seeded.stderr}`)
    }
    host = start(
      path.join(BIN_DIR, 'velquon-testhost'),
      [
        '--dir', path.join(dir, 'data'),
        '--static', DIST_DIR,
        '--bridge-port', '0',
        ...bridgeTokenArgs(dir, token),
        '--backend', `127.0.0.1:${backendWsPort}`,
        '--backend-http', `127.0.0.1:${backendHttpPort}`,
        '--client-udp-port', '0',
        '--client-ws-port', '0',
        '--sub-ws-port', '0',
        '--sub-udp-port', '0',
        // Installing an update would replace the test host's program: the page's ApplyUpdate is
        // answered with the failure "测试中不安装" instead.
        '--test-refuse-install',
        ...webServicesArgs(backendHttpPort),
        ...serviceArgs,
        ...options.testhostArgs,
      ],
      hostLog,
    )
    const ready = await waitForOutput(host, () => readText(hostLog), /测试宿主已就绪 \{"bridgePort":(\d+)\}/, 'velquon-testhost')
    const bridgePort = Number(ready[1])
    const cafe: Cafe = {
      dir,
      token,
      bridgePort,
      backendWsPort,
      backendHttpPort,
      url: (route = '/login') => `http://127.0.0.1:${bridgePort}/?token=${token}#${route}`,
      backendFrames: () =>
        readText(framesFile)
          .split('\n')
          .filter((l) => l.trim() !== '')
          .map((l) => JSON.parse(l) as BackendFrame),
      testhostLog: () => readText(hostLog),
      stopBackend: () => stop(backend),
    }
    return { cafe, stop: stopAll }
  } catch (e) {
    await stopAll()
    throw e
  }
}

// Fills the login form with the fixture account and waits for the main frame.
export async function login(page: Page, account = ACCOUNT): Promise<void> {
  await page.getByPlaceholder('管理员账号').fill(account.username)
  await page.getByPlaceholder('访问密码').fill(account.password)
  await page.getByRole('button', { name: '安全登录' }).click()
  await expect(page).toHaveURL(/#\/$/)
}

// A snapshot of one store's state ('auth', 'room', 'theme') as the page holds it now.
export async function storeState(page: Page, id: string): Promise<any> {
  return page.evaluate((storeId) => {
    const app = (document.getElementById('app') as any)?.__vue_app__
    const state = app?.config.globalProperties.$pinia?.state.value[storeId]
    return state === undefined ? undefined : JSON.parse(JSON.stringify(state))
  }, id)
}

interface Fixtures {
  cafeOptions: CafeOptions
  // false: the test opens the page itself (e.g. after page.clock.install()) with openPage.
  autoOpen: boolean
  cafe: Cafe
  // The page opened at the login route with the cafe's token (unless autoOpen is false).
  page: Page
  openPage: (route?: string) => Promise<void>
  backendFrames: () => BackendFrame[]
  testhostLog: () => string
  // Every bridge call the page made so far, in order (recorded from the page's bridge socket).
  bridgeCalls: () => BridgeCall[]
  // Waits until the page has handled the answer to every call it sent on its own socket. With the
  // page's clock paused nothing else wakes it: what the page does on a step is then on record.
  bridgeSettled: () => Promise<void>
}

// A call the page sent over the bridge.
export interface BridgeCall {
  method: string
  args: unknown[]
}

// The demo cloud's HTTP channel of the fake backend: '/demo/push' (a message to the controller),
// '/demo/link' ({up}), '/demo/remote' (a unit's own remote), '/demo/update' (a version offer).
export async function demoCloud(cafe: Cafe, path: string, body?: unknown): Promise<any> {
  const res = await fetch(`http://127.0.0.1:${cafe.backendHttpPort}${path}`, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const answer = await res.json()
  if (!res.ok) throw new Error(`${path}: ${res.status} ${JSON.stringify(answer)}`)
  return answer
}

// Runs one action of a store in the page and answers its result, e.g.
// storeAction(page, 'preferences', 'toggleEngineeringMode').
export async function storeAction(page: Page, id: string, action: string, ...args: unknown[]): Promise<any> {
  return page.evaluate(
    async ([storeId, name, callArgs]) => {
      const app = (document.getElementById('app') as any)?.__vue_app__
      const store = app?.config.globalProperties.$pinia?._s.get(storeId)
      if (!store) throw new Error(`no store ${storeId}`)
      const result = await store[name](...callArgs)
      return result === undefined ? null : JSON.parse(JSON.stringify(result))
    },
    [id, action, args] as [string, string, unknown[]],
  )
}

export const test = base.extend<Fixtures>({
  cafeOptions: [{ backendArgs: [], testhostArgs: [] }, { option: true }],
  autoOpen: [true, { option: true }],
  cafe: async ({ cafeOptions }, use, testInfo) => {
    const { cafe, stop } = await startCafe(cafeOptions)
    try {
      await use(cafe)
    } finally {
      if (testInfo.status !== testInfo.expectedStatus) {
        await testInfo.attach('testhost.log', { body: cafe.testhostLog(), contentType: 'text/plain' })
      }
      await stop()
    }
  },
  page: async ({ page, cafe, autoOpen }, use) => {
    const calls: BridgeCall[] = []
    const unanswered = new Set<object>()
    page.on('websocket', (ws) => {
      if (!ws.url().includes('/bridge')) return
      // Only the page's own socket: the test's bridgeCall connections are awaited where they run.
      const own = !ws.url().includes('side=test')
      const open = new Map<number, object>()
      ws.on('framesent', (f) => {
        try {
          const m = JSON.parse(String(f.payload))
          if (typeof m?.method !== 'string') return
          calls.push({ method: m.method, args: m.args ?? [] })
          if (own && typeof m.id === 'number') {
            const token = {}
            open.set(m.id, token)
            unanswered.add(token)
          }
        } catch {
          // not a call
        }
      })
      ws.on('framereceived', (f) => {
        try {
          const m = JSON.parse(String(f.payload))
          const token = typeof m?.id === 'number' ? open.get(m.id) : undefined
          if (token) {
            open.delete(m.id)
            unanswered.delete(token)
          }
        } catch {
          // not an answer
        }
      })
      // A closed socket fails its calls on the page at once.
      ws.on('close', () => {
        for (const token of open.values()) unanswered.delete(token)
        open.clear()
      })
    })
    ;(page as any).__bridgeCalls = calls
    ;(page as any).__bridgeUnanswered = unanswered
    if (autoOpen) await page.goto(cafe.url('/login'))
    await use(page)
  },
  openPage: async ({ page, cafe }, use) => {
    await use(async (route = '/login') => {
      await page.goto(cafe.url(route))
    })
  },
  backendFrames: async ({ cafe }, use) => use(() => cafe.backendFrames()),
  testhostLog: async ({ cafe }, use) => use(() => cafe.testhostLog()),
  bridgeCalls: async ({ page }, use) => use(() => [...((page as any).__bridgeCalls as BridgeCall[])]),
  bridgeSettled: async ({ page }, use) => {
    const unanswered = (page as any).__bridgeUnanswered as Set<object>
    await use(async () => {
      // The browser reports a frame in the task that sends or receives it, so every frame of the
      // tasks before a round trip into the page is on record when it returns; an answer arrives
      // in the task that runs its handler, and what that handler sends is sent in it too.
      await expect
        .poll(async () => {
          await page.evaluate(() => null)
          return unanswered.size
        })
        .toBe(0)
    })
  },
})

// The messages of one `type` the fake backend received.
export function framesOfType(frames: BackendFrame[], type: string): any[] {
  return frames.map((f) => f.message).filter((m) => m && typeof m === 'object' && m.type === type)
}

export { expect }
