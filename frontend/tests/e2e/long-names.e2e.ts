// Names from the backend may be of any length: at the window's size and wider, every control
// stays in the window and can be reached, and every name is cut inside its own box (the whole
// in its tooltip) or wraps there, never spilling over what is beside it.
import type { Locator, Page } from '@playwright/test'
import { test, expect, login, demoCloud, storeAction, storeState, type Cafe } from './fixtures'
import { bridgeCall, goRoute } from './pageTools'

test.describe.configure({ timeout: 120_000 })

const LONG = (what: string) => `${what}${'超长名称'.repeat(50)}`

// The fixture cafe's rooms, under names of 200 characters and more.
function longConfig(): unknown {
  const room = (roomNo: string, units: Array<[string, string]>, machines: string[]) => ({
    roomNo,
    roomName: LONG(`包间${roomNo} `),
    shopName: '星际网咖',
    devices: units.map(([entity_id, name]) => ({ entity_id, device_name: LONG(name) })),
    machines,
  })
  const rooms = [
    room('101', [['climate.room_101', '101空调']], ['1', '2']),
    { ...room('102', [['climate.room_102', '102空调']], ['3', '4', '5']), minOnlineEnabled: 1, minOnlineCount: 2, autoShutdownHours: 6 },
    room('201', [['climate.hall_a_1', '大厅A区空调1'], ['climate.hall_a_2', '大厅A区空调2']], ['11', '12', '13', '14', '15', '16']),
    room('301', [['climate.vip_301', 'VIP301空调']], ['21']),
  ]
  const deviceToRoom: Record<string, string> = {}
  for (const r of rooms) for (const d of r.devices) deviceToRoom[d.entity_id] = r.roomNo
  return { rooms, deviceToRoom }
}

function longLightRooms(): unknown {
  return [
    { id: 1, roomNo: LONG('L1'), roomName: LONG('包间101灯光'), machines: ['1', '2'], isOnline: true, devices: [{ entity_id: 'switch.l1_main', device_name: LONG('包间101 '), state: 'on' }] },
    {
      id: 2,
      roomNo: 'L2',
      roomName: '包间102灯光',
      machines: ['3', '4', '5'],
      isOnline: true,
      devices: [
        { entity_id: 'switch.l2_left', device_name: LONG('包间102 '), state: 'off' },
        { entity_id: 'switch.l2_right', device_name: '包间102门牌', state: 'on' },
      ],
    },
  ]
}

// Boxes that spill their content over what lies beside them: an element wider inside than its
// own box that does not cut what it holds (cutting with overflow hidden is the point).
async function spilling(scope: Locator): Promise<string[]> {
  return scope.evaluateAll((roots) => {
    const out: string[] = []
    for (const root of roots) {
      for (const el of [root, ...Array.from(root.querySelectorAll('*'))] as HTMLElement[]) {
        if (el.getClientRects().length === 0 || el instanceof SVGElement) continue
        const cs = getComputedStyle(el)
        if (cs.overflowX !== 'visible' || cs.display === 'inline') continue
        if (el.scrollWidth > el.clientWidth + 1) {
          out.push(`${el.tagName.toLowerCase()}.${Array.from(el.classList).join('.')} ${el.scrollWidth} > ${el.clientWidth}`)
        }
      }
    }
    return out
  })
}

// In the window and on top where it stands: a click there reaches it.
async function reachable(page: Page, control: Locator): Promise<void> {
  await expect(control).toBeInViewport({ ratio: 1 })
  const hit = await control.evaluate((el) => {
    const r = el.getBoundingClientRect()
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
    return top !== null && (el === top || el.contains(top))
  })
  const what = await control.evaluate((el) => {
    const r = el.getBoundingClientRect()
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
    return `${el.getAttribute('data-test')} under ${top?.outerHTML.slice(0, 120)}`
  })
  expect(hit, what).toBe(true)
}

async function pushLongNames(page: Page, cafe: Cafe): Promise<void> {
  await demoCloud(cafe, '/demo/push', { type: 'config', data: longConfig() })
  await expect(page.locator('[data-test=room-card][data-room-no="101"] [data-test=unit-name]')).toContainText('超长名称超长名称')
  await demoCloud(cafe, '/demo/remote', { entity_id: 'climate.room_101', fan_mode: LONG('强劲') })
  await expect(page.locator('[data-test=room-card][data-room-no="101"] [data-test=fan-menu]')).toContainText('强劲')
  const offer = await demoCloud(cafe, '/demo/update')
  await demoCloud(cafe, '/demo/push', { type: 'version_push', data: { ...offer, version: LONG('9.9.9-') } })
  await expect(page.getByTestId('update-badge')).toHaveAttribute('data-view', 'offer')
  // Groups are the page's own and held to 20 characters; a row of them at their longest.
  for (let i = 1; i <= 6; i++) {
    expect(await bridgeCall(page, 'CreateRoomGroup', { name: `${i}号${'分组名称'.repeat(4)}区`.slice(0, 20), type: 'ac' })).toEqual({ success: true })
  }
  await storeAction(page, 'groups', 'loadRoomGroups', 'ac')
  await expect(page.getByTestId('group-tab')).toHaveCount(7)
}

for (const width of [1200, 1600]) {
  test(`long names stay in their boxes at ${width} px`, async ({ page, cafe }) => {
    await page.setViewportSize({ width, height: 800 })
    await login(page)
    await expect(page.getByTestId('room-card')).toHaveCount(4)
    await expect.poll(async () => (await storeState(page, 'room')).isBackendConnected).toBe(true)
    if (!(await storeState(page, 'preferences')).engineeringMode) await storeAction(page, 'preferences', 'toggleEngineeringMode')
    await pushLongNames(page, cafe)

    for (const id of ['all-on', 'all-off', 'patrol', 'group-add', 'window-close', 'lock-button', 'theme-button', 'update-offer']) {
      await reachable(page, page.getByTestId(id))
    }
    for (const no of ['101', '102', '201', '301']) await reachable(page, page.locator(`[data-test=room-card][data-room-no="${no}"] [data-test=power-switch]`))
    await reachable(page, page.locator('[data-test=room-card][data-room-no="101"] [data-test=fan-menu]'))
    await reachable(page, page.locator('[data-test=room-card][data-room-no="101"] [data-test=settings-button]'))
    expect(await spilling(page.getByTestId('room-card'))).toEqual([])
    expect(await spilling(page.locator('section.bar'))).toEqual([])
    expect(await spilling(page.locator('.window-controls'))).toEqual([])
    // The whole name is in its tooltip.
    await expect(page.locator('[data-test=room-card][data-room-no="101"] [data-test=unit-name]')).toHaveAttribute('title', /超长名称$/)

    // The table view holds them too.
    await page.getByTestId('view-list').click()
    await expect(page.getByTestId('room-table')).toContainText('超长名称')
    expect(await spilling(page.getByTestId('room-table'))).toEqual([])
    await reachable(page, page.getByTestId('view-grid'))
    await page.getByTestId('view-grid').click()

    // The rules side: its phrases on one line each, never broken inside.
    const card = page.locator('[data-test=room-card][data-room-no="102"]')
    await card.getByTestId('settings-button').click()
    const detail = card.getByTestId('min-online-detail')
    await expect(detail).toBeVisible()
    const lines = await card.locator('.rule-line > span, .phrase').evaluateAll((els) => els.map((e) => [e.textContent, e.getClientRects().length]))
    expect(lines.filter(([, n]) => n !== 1)).toEqual([])
    expect(await spilling(card)).toEqual([])

    // The lights page: a long room number leaves the room's switch in its card.
    await goRoute(page, '/light', 'lights-page')
    await expect(page.locator('[data-test=light-room][data-room-no="L3"]')).toBeVisible()
    await demoCloud(cafe, '/demo/push', { type: 'light_rooms', data: longLightRooms() })
    const light = page.locator('[data-test=light-room]').filter({ hasText: '超长名称' }).first()
    await expect(light).toBeVisible()
    await reachable(page, light.getByTestId('room-switch'))
    expect(await spilling(page.locator('[data-test=light-room]'))).toEqual([])
    for (const id of ['all-on', 'all-off', 'patrol']) await reachable(page, page.getByTestId(id))
    await page.getByTestId('view-list').click()
    await expect(page.getByTestId('room-list')).toContainText('超长名称')
    expect(await spilling(page.getByTestId('room-list'))).toEqual([])
    await reachable(page, page.getByTestId('room-list').locator('[data-test=room-switch]').first())
  })
}

test('the six switch tables fit their cards at the window\'s size', async ({ page }) => {
  await page.setViewportSize({ width: 1200, height: 800 })
  await login(page)
  await page.getByRole('link', { name: '设置' }).click()
  await page.getByTestId('settings-tab-2').click()
  const tables = page.locator('[data-test^="light-col"] .el-table')
  await expect(tables).toHaveCount(6)
  const fit = await tables.evaluateAll((list) =>
    list.map((t) => {
      const wrap = t.querySelector('.el-table__body-wrapper .el-scrollbar__wrap') as HTMLElement
      const heads = Array.from(t.querySelectorAll('th .cell')) as HTMLElement[]
      return {
        sideways: wrap.scrollWidth - wrap.clientWidth,
        heads: heads.map((h) => h.textContent),
        cut: heads.filter((h) => h.scrollWidth > h.clientWidth || h.getClientRects().length !== 1).map((h) => h.textContent),
        lines: new Set(heads.map((h) => Math.round(h.getBoundingClientRect().height))).size,
      }
    }),
  )
  for (const t of fit) {
    expect(t.heads).toContain('禁用面板')
    expect(t).toMatchObject({ sideways: 0, cut: [], lines: 1 })
  }
})
