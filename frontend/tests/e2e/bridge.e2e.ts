import { test, expect } from './fixtures'

test.use({ autoOpen: false })

// The same built pages, with a mock injected before they load: window calls and drag regions.
test('a press on a drag region asks the window to move, a press on a no-drag element does not', async ({ page, openPage }) => {
  await page.addInitScript(() => {
    const calls: string[] = []
    ;(window as any).__mockCalls = calls
    ;(window as any).__velquonMockBridge = {
      call: async (method: string) => {
        calls.push(method)
        return method === 'GetLoginCredentials' ? { username: '', password: '', rememberPassword: false } : null
      },
      subscribe: () => {},
    }
  })
  await openPage('/login')
  const calls = () => page.evaluate(() => (window as any).__mockCalls.filter((m: string) => m.startsWith('window:')))
  await page.locator('.login-page').click({ position: { x: 5, y: 5 } })
  await expect.poll(calls).toEqual(['window:startDrag'])
  await page.getByPlaceholder('管理员账号').click()
  await page.locator('.login-page').click({ position: { x: 5, y: 5 }, button: 'right' })
  expect(await calls()).toEqual(['window:startDrag'])
})
