// What the cards show of what the program holds: the rules it enforces, and the state a unit or a
// switch last reported when it never confirms a command.
import type { Page } from '@playwright/test'
import { test, expect, login, framesOfType, storeState } from './fixtures'
import { goRoute, settleLightAutomation } from './pageTools'

const card = (page: Page, roomNo: string) => page.locator(`[data-test="room-card"][data-room-no="${roomNo}"]`)

async function openDashboard(page: Page): Promise<void> {
  await login(page)
  await expect(page.getByTestId('room-card')).toHaveCount(4)
  await expect.poll(async () => (await storeState(page, 'room')).isBackendConnected).toBe(true)
}

test('a card starts from the rules the program holds, and a change goes out on top of them', async ({ page, backendFrames }) => {
  await openDashboard(page)
  // The backend's room 102: 6 hours of running, fewer than 2 online switches it off.
  const c = card(page, '102')
  await expect(c.getByTestId('countdown')).toHaveCount(0)
  await c.getByTestId('settings-button').click()
  const rules = c.getByTestId('room-rules')
  await expect(rules.getByTestId('rule-min-online').locator('.el-switch')).toHaveClass(/is-checked/)
  await expect(rules.getByTestId('min-online-detail').locator('input')).toHaveValue('2')
  await expect(rules.getByTestId('shutdown-hours')).toContainText('6小时')
  await expect(rules.getByTestId('rule-remote').locator('.el-switch')).not.toHaveClass(/is-checked/)

  await rules.getByTestId('rule-remote').locator('.el-switch').click()
  await expect.poll(() => framesOfType(backendFrames(), 'update_room_settings').length).toBe(1)
  expect(framesOfType(backendFrames(), 'update_room_settings')[0].data).toMatchObject({
    room_no: '102',
    remote_control_disabled: 1,
    min_online_enabled: 1,
    min_online_count: 2,
    auto_shutdown_hours: 6,
  })
})

test.describe('units that never answer', () => {
  test.use({ cafeOptions: { backendArgs: ['--still'], testhostArgs: [] }, autoOpen: false })

  test('a unit that never confirms shows its reported state once its command window has passed', async ({ page, openPage, backendFrames, bridgeSettled }) => {
    await page.clock.install()
    await openPage('/login')
    await openDashboard(page)
    const c = card(page, '102')
    await expect(c.getByTestId('power-switch')).not.toHaveClass(/is-checked/)
    await expect(page.getByTestId('stat-ac-on')).toContainText('2 / 4')
    await c.getByTestId('power-switch').click()
    await expect.poll(() => framesOfType(backendFrames(), 'control').length).toBe(1)
    // Shown at once, as commanded...
    await expect(c.getByTestId('power-switch')).toHaveClass(/is-checked/)
    // ...until the window passes without a report: then what the unit said last, off.
    await bridgeSettled()
    await page.clock.runFor(3100)
    await expect(c.getByTestId('power-switch')).not.toHaveClass(/is-checked/)
    await expect(page.getByTestId('stat-ac-on')).toContainText('2 / 4')
  })

  test('a switch that never confirms shows its reported state again', async ({ page, openPage, backendFrames, testhostLog, bridgeSettled }) => {
    await page.clock.install()
    await openPage('/login')
    await login(page)
    await goRoute(page, '/light', 'lights-page')
    const from = await settleLightAutomation(page, backendFrames, testhostLog)
    const right = page.locator('[data-test=light-switch][data-entity-id="switch.l2_right"]')
    await expect(right).toHaveAttribute('data-state', 'on')
    await right.click()
    await expect.poll(() => backendFrames().slice(from).filter((f) => f.message?.type === 'light_control').length).toBe(1)
    await expect(right).toHaveAttribute('data-state', 'off')
    await bridgeSettled()
    await page.clock.runFor(3100)
    await expect(right).toHaveAttribute('data-state', 'on')
  })
})
