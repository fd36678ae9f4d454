// How much of the page's main thread a big cafe costs: 300 rooms on the dashboard doing nothing,
// and 10,000 operation-log entries pushed while the logs page is shown. Each prints one JSON line
// (`bench` names it) and fails when a main-thread task took longer than 50 ms.
//   cd frontend && VELQUON_BIN_DIR=../build/bin npx playwright test -c playwright.bench.config.ts
// VELQUON_DIST_DIR measures another build of the pages (e.g. an older one) against the same program.
import type { CDPSession, Page } from '@playwright/test'
import WebSocket from 'ws'
import { test, expect, login, type Cafe } from '../tests/e2e/fixtures'
import { goRoute } from '../tests/e2e/pageTools'

const LONG_TASK_MS = 50
const ROOMS = Number(process.env.VELQUON_BENCH_ROOMS ?? 300)
const IDLE_MS = Number(process.env.VELQUON_BENCH_IDLE_MS ?? 10_000)
const ENTRIES = Number(process.env.VELQUON_BENCH_ENTRIES ?? 10_000)
const LAST_OPERATOR = '压测末条'

test.use({ viewport: { width: 1200, height: 800 } })

// Long tasks as the browser reports them (every task over 50 ms), from now on.
async function watchLongTasks(page: Page): Promise<void> {
  await page.evaluate(() => {
    const w = window as unknown as { __longTasks: number[] }
    w.__longTasks = []
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) w.__longTasks.push(e.duration)
    }).observe({ type: 'longtask' })
  })
}

const longTasks = (page: Page): Promise<number[]> => page.evaluate(() => (window as unknown as { __longTasks: number[] }).__longTasks.slice())

// The main thread's busy time so far, in ms (Chromium's own count of its tasks).
async function busyMs(cdp: CDPSession): Promise<number> {
  const { metrics } = await cdp.send('Performance.getMetrics')
  return 1000 * (metrics.find((m) => m.name === 'TaskDuration')?.value ?? 0)
}

const round = (v: number) => Math.round(v * 10) / 10

function report(name: string, figures: Record<string, number>): void {
  console.log(JSON.stringify({ bench: name, ...figures }))
}

test.describe('a big cafe', () => {
  test.skip(ROOMS <= 0, 'VELQUON_BENCH_ROOMS=0')
  test.use({ cafeOptions: { backendArgs: ['--rooms', String(Math.max(ROOMS, 1)), '--machines', '1'], testhostArgs: [] } })

  test('300 rooms on the dashboard, idle', async ({ page }) => {
    await login(page)
    await expect(page.getByTestId('room-card')).toHaveCount(ROOMS, { timeout: 60_000 })
    // Settled: the start's own work is over before the quiet time is measured.
    await page.waitForTimeout(3000)
    const cdp = await page.context().newCDPSession(page)
    await cdp.send('Performance.enable')
    await watchLongTasks(page)
    const busyBefore = await busyMs(cdp)
    await page.waitForTimeout(IDLE_MS)
    const busy = (await busyMs(cdp)) - busyBefore
    const tasks = await longTasks(page)
    const seconds = IDLE_MS / 1000
    report('rooms-idle', {
      rooms: ROOMS,
      seconds,
      busyMsPerSecond: round(busy / seconds),
      longTasksPerSecond: round(tasks.length / seconds),
      longestTaskMs: round(Math.max(0, ...tasks)),
    })
    expect(Math.max(0, ...tasks)).toBeLessThanOrEqual(LONG_TASK_MS)
  })
})

// A bridge connection of the benchmark's own, from Node, so the page's thread does not carry it.
function openBridge(cafe: Cafe): Promise<WebSocket> {
  const origin = `http://127.0.0.1:${cafe.bridgePort}`
  const ws = new WebSocket(`ws://127.0.0.1:${cafe.bridgePort}/bridge?token=${cafe.token}&side=bench`, { origin })
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(ws))
    ws.once('error', reject)
  })
}

// Sends the calls with a few in flight at a time (the host holds only so many a connection) and
// waits for all the answers.
function callAll(ws: WebSocket, calls: Array<{ method: string; args: unknown[] }>, inFlight = 32): Promise<void> {
  return new Promise((resolve, reject) => {
    let sent = 0
    let answered = 0
    const sendNext = () => {
      if (sent < calls.length) ws.send(JSON.stringify({ id: 1_000_000 + sent, ...calls[sent++] }))
    }
    const onMessage = (data: WebSocket.RawData) => {
      const m = JSON.parse(String(data))
      if (typeof m.id !== 'number' || m.id < 1_000_000) return
      if ('error' in m) return reject(new Error(m.error))
      if (++answered === calls.length) {
        ws.off('message', onMessage)
        resolve()
      } else sendNext()
    }
    ws.on('message', onMessage)
    for (let i = 0; i < inFlight; i++) sendNext()
  })
}

test.describe('operation log', () => {
  test.skip(ENTRIES <= 0, 'VELQUON_BENCH_ENTRIES=0')
  // Without the units' answers only the log entries reach the page.
  test.use({ cafeOptions: { backendArgs: ['--still'], testhostArgs: [] } })

  test('10,000 pushed operation-log entries with the logs page shown', async ({ page, cafe }) => {
    await login(page)
    await goRoute(page, '/logs', 'logs-page')
    const bridge = await openBridge(cafe)
    const cdp = await page.context().newCDPSession(page)
    await cdp.send('Performance.enable')
    await watchLongTasks(page)
    const busyBefore = await busyMs(cdp)
    // Room 101's entries, the last one by an operator of its own (the cafe's automation adds
    // entries of its own meanwhile).
    const calls = Array.from({ length: ENTRIES - 1 }, (_, i) => ({
      method: 'ControlRoom',
      args: [{ roomNo: '101', action: 'temp', value: 18 + (i % 10), operator: '遥控1号' }],
    }))
    calls.push({ method: 'ControlRoom', args: [{ roomNo: '201', action: 'temp', value: 25, operator: LAST_OPERATOR }] })
    const started = Date.now()
    await callAll(bridge, calls)
    const answered = Date.now() - started
    await expect(page.getByTestId('log-row').filter({ hasText: LAST_OPERATOR })).toHaveCount(1, { timeout: 300_000 })
    const lastShown = Date.now() - started
    const busy = (await busyMs(cdp)) - busyBefore
    const tasks = await longTasks(page)
    bridge.close()
    await expect(page.getByTestId('log-count')).toHaveText('200条记录')
    report('log-entries', {
      entries: ENTRIES,
      programMs: answered,
      lastShownMs: lastShown,
      pageBusyMs: round(busy),
      longTasks: tasks.length,
      longestTaskMs: round(Math.max(0, ...tasks)),
    })
    expect(Math.max(0, ...tasks)).toBeLessThanOrEqual(LONG_TASK_MS)
  })
})
