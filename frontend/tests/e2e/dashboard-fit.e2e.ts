import type { Locator, Page } from '@playwright/test'
import { test, expect, login, storeAction, storeState } from './fixtures'

// How the dashboard's pieces sit in a window of the size a cafe's screen gives it.
test.use({ viewport: { width: 1200, height: 800 } })
test.describe.configure({ timeout: 90_000 })

const card = (page: Page, roomNo: string) => page.locator(`[data-test="room-card"][data-room-no="${roomNo}"]`)

async function openDashboard(page: Page): Promise<void> {
  await login(page)
  await expect(page.getByTestId('room-card')).toHaveCount(4)
  await expect.poll(async () => (await storeState(page, 'room')).isBackendConnected).toBe(true)
}

async function box(l: Locator): Promise<{ x: number; y: number; width: number; height: number }> {
  const b = await l.boundingBox()
  expect(b).not.toBeNull()
  return b!
}

// Bottom edges of the four cards, which share one row at this width.
async function cardBottoms(page: Page): Promise<number[]> {
  const cards = page.getByTestId('room-card')
  const tops = new Set<number>()
  const bottoms: number[] = []
  for (let i = 0; i < (await cards.count()); i++) {
    const b = await box(cards.nth(i))
    tops.add(Math.round(b.y))
    bottoms.push(Math.round(b.y + b.height))
  }
  expect(tops.size).toBe(1)
  return bottoms
}

// One bridge connection of its own sends every call, one after the other.
async function callsInOrder(page: Page, calls: Array<{ method: string; args: unknown[] }>): Promise<any[]> {
  return page.evaluate(
    (list) =>
      new Promise<any[]>((resolve, reject) => {
        const token = new URLSearchParams(location.search).get('token') ?? ''
        const ws = new WebSocket(`ws://${location.host}/bridge?token=${encodeURIComponent(token)}&side=test`)
        const results: any[] = []
        const next = () => ws.send(JSON.stringify({ id: results.length + 1, ...list[results.length] }))
        ws.onopen = next
        ws.onmessage = (ev) => {
          const m = JSON.parse(String(ev.data))
          if (m.id !== results.length + 1) return
          if ('error' in m) return reject(new Error(m.error))
          results.push(m.result)
          if (results.length === list.length) {
            ws.close()
            resolve(results)
          } else next()
        }
        ws.onerror = () => reject(new Error('bridge connection failed'))
      }),
    calls,
  )
}

test('the cards of a row end at one height, also with one of them turned to its rules', async ({ page }) => {
  await openDashboard(page)
  // 201 has a long name and six machines, 301 one machine.
  const front = await cardBottoms(page)
  expect(new Set(front).size).toBe(1)

  await card(page, '102').getByTestId('settings-button').click()
  await expect(card(page, '102').getByTestId('room-rules')).toBeVisible()
  const turned = await cardBottoms(page)
  expect(new Set(turned).size).toBe(1)
})

test('the running-hours hint never leaves its last character on a line of its own', async ({ page }) => {
  await openDashboard(page)
  await card(page, '102').getByTestId('settings-button').click()
  await card(page, '102').getByTestId('shutdown-hours').click()
  await page.locator('.el-select-dropdown__item:visible', { hasText: '6小时' }).click()
  const hint = card(page, '102').getByTestId('shutdown-hint')
  await expect(hint).toContainText('客人可重新开启')
  // The line tops of the last two characters.
  const lines = await hint.evaluate((el) => {
    const chars: Array<{ node: Text; offset: number }> = []
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
    for (let n = walk.nextNode() as Text | null; n; n = walk.nextNode() as Text | null) {
      for (let i = 0; i < n.data.length; i++) if (n.data[i].trim() !== '') chars.push({ node: n, offset: i })
    }
    const top = (c: { node: Text; offset: number }) => {
      const r = document.createRange()
      r.setStart(c.node, c.offset)
      r.setEnd(c.node, c.offset + 1)
      return Math.round(r.getBoundingClientRect().top)
    }
    return chars.slice(-2).map(top)
  })
  expect(lines[0]).toBe(lines[1])
})

test('the table never breaks a machine number across lines', async ({ page }) => {
  await openDashboard(page)
  // Numbers of one to seven digits, so the lines of the cell end at every kind of place.
  const names = Array.from({ length: 60 }, (_, i) => `PC-${String(i + 1).padEnd(1 + (i % 7), '0')}`)
  expect(new Set(names).size).toBe(60)
  const calls = [
    { method: 'ImportComputers', args: [names.map((computerName) => ({ computerName, ip: '' }))] },
    ...names.map((n) => ({ method: 'BindComputerToRoom', args: [n, '101'] })),
  ]
  await callsInOrder(page, calls)
  await storeAction(page, 'presence', 'refreshComputerBindings')
  await page.getByTestId('view-list').click()
  const row = page.getByTestId('room-table').locator('tr', { has: page.locator('[data-room-no="101"]') })
  const machines = row.locator('.machine')
  await expect(machines).toHaveCount(62)
  const pieces = await machines.evaluateAll((els) => els.map((e) => ({ text: e.textContent, rects: e.getClientRects().length })))
  // Every number sits in one piece, on one line.
  expect(pieces.filter((p) => p.rects !== 1)).toEqual([])
})

test('fifty log entries scroll inside the log dialog, whose title and close button stay in the window', async ({ page }) => {
  await openDashboard(page)
  const calls = Array.from({ length: 50 }, (_, i) => ({
    method: 'ControlRoom',
    args: [{ roomNo: '201', action: 'temp', value: 22 + (i % 4), operator: '遥控1号' }],
  }))
  const results = await callsInOrder(page, calls)
  expect(results.every((r) => r.code === 0)).toBe(true)

  await card(page, '201').getByTestId('log-button').click()
  const dialog = page.locator('.el-dialog', { has: page.locator('.el-dialog__title', { hasText: '201 操作日志' }) })
  const list = dialog.getByTestId('log-list')
  await expect(list.locator('.log-item')).toHaveCount(50)
  const whole = await box(dialog)
  expect(whole.y).toBeGreaterThanOrEqual(0)
  expect(whole.y + whole.height).toBeLessThanOrEqual(800)
  for (const part of [dialog.locator('.el-dialog__title'), dialog.locator('.el-dialog__headerbtn')]) {
    const b = await box(part)
    expect(b.y).toBeGreaterThanOrEqual(0)
    expect(b.y + b.height).toBeLessThanOrEqual(800)
  }
  // The entries scroll, not the page behind the dialog.
  expect(await list.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true)
  await list.locator('.log-item').last().scrollIntoViewIfNeeded()
  await expect(dialog.locator('.el-dialog__title')).toBeInViewport()
})

test('the one-click result opens under the header with its lines apart', async ({ page }) => {
  await openDashboard(page)
  if (!(await storeState(page, 'preferences')).engineeringMode) await storeAction(page, 'preferences', 'toggleEngineeringMode')
  await card(page, '301').getByTestId('machines').dblclick()
  const dialog = page.locator('.el-dialog', { hasText: '绑定计算机到房间 301' })
  await dialog.getByRole('button', { name: '一键配置' }).click()
  await page.locator('.el-message-box').getByRole('button', { name: '开始配置' }).click()

  const result = page.locator('.el-message', { has: page.locator('.toast-lines') })
  await expect(result).toBeVisible()
  const header = await box(page.locator('[data-page-header]:visible'))
  // Once it has slid in.
  await expect.poll(async () => (await box(result)).y).toBeGreaterThanOrEqual(header.y + header.height)

  const lines = await result.locator('.toast-lines > div').evaluateAll((els) =>
    els.map((e) => ({ height: e.getBoundingClientRect().height, font: parseFloat(getComputedStyle(e).fontSize) })),
  )
  expect(lines.length).toBeGreaterThan(2)
  for (const l of lines) expect(l.height).toBeGreaterThanOrEqual(l.font * 1.4)
})
