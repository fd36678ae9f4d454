// Small tools for browser tests: calls on the bridge beside the page's own, what the page sent
// over the bridge, and store changes the page's own switches would make.
import { expect, type Page } from '@playwright/test'

// Calls one operation over a bridge connection of its own, opened from the page's origin with
// the page's token, and answers its result (rejects with the error text).
export async function bridgeCall(page: Page, method: string, ...args: unknown[]): Promise<any> {
  return page.evaluate(
    ({ method, args }) =>
      new Promise((resolve, reject) => {
        const token = new URLSearchParams(location.search).get('token') ?? ''
        const ws = new WebSocket(`ws://${location.host}/bridge?token=${encodeURIComponent(token)}&side=test`)
        ws.onopen = () => ws.send(JSON.stringify({ id: 1, method, args }))
        ws.onmessage = (ev) => {
          const m = JSON.parse(String(ev.data))
          if (m.id !== 1) return
          ws.close()
          if ('error' in m) reject(new Error(m.error))
          else resolve(m.result)
        }
        ws.onerror = () => reject(new Error('bridge connection failed'))
      }),
    { method, args },
  )
}

export interface BridgeCall {
  method: string
  args: unknown[]
}

// Records every call the page sends over its own bridge socket from now on (not those of
// bridgeCall).
export function recordBridgeCalls(page: Page): BridgeCall[] {
  const calls: BridgeCall[] = []
  page.on('websocket', (ws) => {
    if (!ws.url().includes('/bridge') || ws.url().includes('side=test')) return
    ws.on('framesent', (f) => {
      try {
        const m = JSON.parse(String(f.payload))
        if (typeof m?.method === 'string') calls.push({ method: m.method, args: m.args })
      } catch {
        // not a call
      }
    })
  })
  return calls
}

export const argsOf = (calls: BridgeCall[], method: string) => calls.filter((c) => c.method === method).map((c) => c.args)

// Sets fields of a store as its own operations would (e.g. the frame's engineering switch).
export async function patchStore(page: Page, id: string, patch: Record<string, unknown>): Promise<void> {
  await page.evaluate(
    ({ id, patch }) => {
      const pinia = (document.getElementById('app') as any)?.__vue_app__?.config.globalProperties.$pinia
      pinia._s.get(id).$patch(patch)
    },
    { id, patch },
  )
}

// Goes to a page of the main frame inside the running page (a reload would log out).
export async function goRoute(page: Page, route: string, testId: string): Promise<void> {
  await page.evaluate((r) => (location.hash = '#' + r), route)
  await expect(page.getByTestId(testId)).toBeVisible()
}

// The text of every message toast shown now.
export async function toastTexts(page: Page): Promise<string[]> {
  return page.locator('.el-message').allInnerTexts()
}

type Frames = () => Array<{ message: any }>

const isLightControl = (m: any, entityId: string) => m?.type === 'light_control' && m.data?.entity_id === entityId

// The fixture cafe's light rooms and how many of its computers each holds.
const LIGHT_ROOM_COMPUTERS: Record<string, number> = { L1: 2, L2: 1, L3: 2 }
const PLANNED = 'IP上线，准备自动开灯'
const SENT = '自动开灯命令已发送'
const NOTHING_TO_SEND = '所有灯光已开启，无需发送开灯命令'

// Whether every computer's switch-on has been planned in the test host's log and each room's
// last plan has run: a later plan replaces an earlier one, so the last one is the one that acts.
// Answers the rooms it switched something on in, or undefined while some room is not done.
function lightAutomationOutcome(log: string): string[] | undefined {
  const lines = log.split('\n')
  const sentIn: string[] = []
  for (const [room, computers] of Object.entries(LIGHT_ROOM_COMPUTERS)) {
    const tag = `"roomNo":"${room}"`
    const plans = lines.flatMap((l, i) => (l.includes(PLANNED) && l.includes(tag) ? [i] : []))
    if (plans.length < computers) return undefined
    const outcome = lines.slice(plans[plans.length - 1] + 1).find((l) => l.includes(tag) && (l.includes(SENT) || l.includes(NOTHING_TO_SEND)))
    if (!outcome) return undefined
    if (outcome.includes(SENT)) sentIn.push(room)
  }
  return sentIn
}

// The fixture's computers sit on loopback addresses, so the presence scanner finds them online
// within its first pass after the login, and the light automation switches on what it last knew
// as off: L2's left switch and L3's middle one. Tests that count light commands wait for that to
// be over (every computer's switch-on has run, and the rooms it switched have their log entries)
// and count from there (L3 is an offline room the page leaves alone).
export async function settleLightAutomation(page: Page, backendFrames: Frames, testhostLog: () => string): Promise<number> {
  await expect
    .poll(
      () => {
        const m = backendFrames().map((f) => f.message)
        return m.some((x) => isLightControl(x, 'switch.l2_left')) && m.some((x) => isLightControl(x, 'switch.l3_middle'))
      },
      { timeout: 25_000 },
    )
    .toBe(true)
  let switched: string[] | undefined
  await expect.poll(() => (switched = lightAutomationOutcome(testhostLog())) !== undefined, { timeout: 25_000 }).toBe(true)
  await expect
    .poll(async () => {
      const entries: Array<{ roomNo: string; action: string }> = await bridgeCall(page, 'GetOperationLogs', { limit: 200 })
      return switched!.every((room) => entries.some((e) => e.roomNo === room && e.action === '自动开灯'))
    })
    .toBe(true)
  return backendFrames().length
}

// The light commands since `from`, without those for the offline room L3.
export function lightCommandsSince(backendFrames: Frames, from: number): any[] {
  return backendFrames()
    .slice(from)
    .map((f) => f.message)
    .filter((m) => m?.type === 'light_control' && !String(m.data?.entity_id).startsWith('switch.l3_'))
}
