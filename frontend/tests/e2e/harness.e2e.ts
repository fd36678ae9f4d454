import { test, expect, login, framesOfType, storeState } from './fixtures'

test.describe('routes', () => {
  for (const route of ['/', '/settings', '/no/such/page']) {
    test(`a logged-out visit to ${route} lands on the login page`, async ({ page, cafe }) => {
      await page.goto(cafe.url(route))
      await expect(page).toHaveURL(/#\/login$/)
      await expect(page.getByRole('button', { name: '安全登录' })).toBeVisible()
    })
  }
})

test('login against the fixture cafe reaches the main frame with its rooms', async ({ page, backendFrames, testhostLog }) => {
  await login(page)
  await expect(page.getByTestId('main-frame')).toBeVisible()
  // The room store is filled from the backend's configuration and device list.
  await expect
    .poll(async () => ((await storeState(page, 'room'))?.rooms ?? []).map((r: any) => r.roomNo).sort())
    .toEqual(['101', '102', '201', '301'])
  // The link state and the device list arrive after the rooms.
  await expect.poll(async () => (await storeState(page, 'room')).isBackendConnected).toBe(true)
  await expect
    .poll(async () => (await storeState(page, 'room')).rooms.every((r: any) => r.power === 'on' || r.power === 'off'))
    .toBe(true)
  expect((await storeState(page, 'auth')).isLoggedIn).toBe(true)

  await expect.poll(() => framesOfType(backendFrames(), 'auth').length).toBeGreaterThan(0)
  await expect.poll(testhostLog).toContain('登录成功')
  // Logged in, the login route sends the user home; a reload forgets the login.
  await page.evaluate(() => (location.hash = '#/login'))
  await expect(page).toHaveURL(/#\/$/)
  await page.reload()
  await expect(page).toHaveURL(/#\/login$/)
})
