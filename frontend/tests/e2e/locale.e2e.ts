import { test, expect, login, storeState } from './fixtures'
import { terminal, terminalLogin } from './peers'

// A fresh Debian runs under C.UTF-8: the browser's own default form would be "12/17/2026, 11:03:07 AM".
test.use({ locale: 'en-US' })

const DATE_TIME = /^\d{4}\/\d{1,2}\/\d{1,2} \d{2}:\d{2}:\d{2}$/
const TIME = /^\d{2}:\d{2}:\d{2}$/

test('every date and time reads in the Chinese form under an English locale', async ({ page, cafe }) => {
  test.setTimeout(90_000)
  await login(page)
  expect(await page.evaluate(() => new Date(2026, 11, 17, 11, 3, 7).toLocaleString())).toContain('AM')

  await page.getByTestId('user-menu').click()
  await page.getByTestId('menu-profile').click()
  const profile = page.getByTestId('profile')
  const loginTime = profile.locator('.el-descriptions__content').nth(1)
  await expect(loginTime).toHaveText(DATE_TIME)
  await page.getByTestId('profile-close').click()

  await expect.poll(async () => (await storeState(page, 'room'))?.config?.supportContacts?.length ?? 0).toBeGreaterThan(0)
  await page.getByRole('link', { name: '设置' }).click()
  await page.getByTestId('settings-tab-3').click()
  await page.getByTestId('add-account').click()
  const add = page.getByTestId('add-account-dialog')
  await add.locator('[data-test="add-username"] input, input[data-test="add-username"]').fill('front')
  await add.locator('[data-test="add-password"] input, input[data-test="add-password"]').fill('front-pass')
  await add.getByTestId('add-create').click()
  const row = page.getByTestId('accounts-table').getByRole('row', { name: /front/ })
  await expect(row).toContainText('从未登录')

  const t = await terminal(cafe)
  expect(await terminalLogin(t, 'front', 'front-pass')).toMatchObject({ success: true })
  const card = page.getByTestId('terminal-127.0.0.1')
  await expect(card).toBeVisible()
  await expect(card.locator('dd').filter({ hasText: /:/ }).first()).toHaveText(TIME)
  await page.getByTestId('subcontrol-refresh').click()
  await expect(row.locator('td').filter({ hasText: /\d{4}\// })).toHaveText(DATE_TIME)
  await expect(page.getByTestId('subcontrol-settings')).not.toContainText(/AM|PM/)
  t.close()
})
