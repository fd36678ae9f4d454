import { test, expect, login } from './fixtures'
import { goRoute, settleLightAutomation } from './pageTools'

// The demo cafe as scripts/run starts it: its machine totals given, its light rooms with the figures a
// real backend sends.
test.use({ cafeOptions: { backendArgs: [], testhostArgs: [], demoTotals: true } })

const sw = (page: any, entityId: string) => page.locator(`[data-test=light-switch][data-entity-id="${entityId}"]`)

test('every figure of the demo reads a value of the cafe, and the light figures follow the switches', async ({ page, backendFrames, testhostLog }) => {
  await login(page)
  // 12 machines in the demo's rooms, 11 under its lights.
  await expect(page.getByTestId('stat-machines')).toContainText(/\d+ \/ 12$/)

  await goRoute(page, '/light', 'lights-page')
  await expect(page.getByTestId('client-total')).toHaveText('11')
  await settleLightAutomation(page, backendFrames, testhostLog)
  // L3 is offline and keeps its lights; 全关 reaches only L1 and L2.
  await page.getByTestId('all-off').click()
  for (const id of ['switch.l1_main', 'switch.l2_left', 'switch.l2_right']) await expect(sw(page, id)).toHaveAttribute('data-state', 'off')
  await expect(page.getByTestId('stat-lights-on')).toContainText('1 / 3')
  await expect(page.getByTestId('stat-main-ambient')).toContainText(/1 \/ \d$/)
  const ambient = (await page.getByTestId('stat-main-ambient').innerText()).trim().slice(-1)
  // A door sign alone lights no room; the main light does (a second later: one room's switches are held
  // back for a second).
  await page.clock.setFixedTime(new Date('2026-03-01T10:00:00'))
  await sw(page, 'switch.l2_right').click()
  await expect(sw(page, 'switch.l2_right')).toHaveAttribute('data-state', 'on')
  await expect(page.getByTestId('stat-lights-on')).toContainText('1 / 3')
  await page.clock.setFixedTime(new Date('2026-03-01T10:00:02'))
  await sw(page, 'switch.l2_left').click()
  await expect(page.getByTestId('stat-lights-on')).toContainText('2 / 3')
  await expect(page.getByTestId('stat-main-ambient')).toContainText(`2 / ${ambient}`)
})
