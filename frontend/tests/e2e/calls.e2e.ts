// Every page call ends: a call the program never answers fails after its bound with a clear
// message, and the control that made it is free again. The program here is real; the test stands
// between it and the page and holds back the answers of one operation, as a link that lost them.
import type { Page } from '@playwright/test'
import { test, expect, login } from './fixtures'

test.use({ autoOpen: false })

const toast = (page: Page, text: string) => page.locator('.el-message').filter({ hasText: text })

// The page's clock stops here and moves only as the test says, so the bound is measured from the
// call, however long the machine takes over the steps around it.
async function stopClock(page: Page): Promise<void> {
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000)
}

// The bridge as the page sees it, with every call of `method` swallowed: the program never hears
// of it, so no answer comes.
async function swallow(page: Page, method: string): Promise<string[]> {
  const swallowed: string[] = []
  await page.routeWebSocket(/\/bridge\?/, (ws) => {
    const server = ws.connectToServer()
    ws.onMessage((message) => {
      const text = String(message)
      try {
        if (JSON.parse(text).method === method) {
          swallowed.push(text)
          return
        }
      } catch {
        // not a call: passed on
      }
      server.send(message)
    })
  })
  return swallowed
}

test('an unanswered save fails after its bound and frees the save button', async ({ page, openPage }) => {
  const swallowed = await swallow(page, 'SaveAcSettings')
  await page.clock.install()
  await openPage('/login')
  await login(page)
  await page.getByRole('link', { name: '设置' }).click()
  await page.getByTestId('settings-tab-1').click()
  await stopClock(page)
  const save = page.getByTestId('settings-save')
  await save.click()
  await expect(save).toBeDisabled()
  await expect(save).toContainText('保存中...')
  await expect.poll(() => swallowed.length).toBe(1)

  await page.clock.runFor(14_000)
  await expect(save).toBeDisabled()
  await page.clock.runFor(1_500)
  await expect(toast(page, '请求超时，请稍后重试')).toBeVisible()
  await expect(save).toBeEnabled()
  await expect(save).toContainText('保存设置')
  // Still logged in, on the same tab.
  await expect(page.getByTestId('ac-settings')).toBeVisible()
})

test('an unanswered login fails after the longer bound of a network call', async ({ page, openPage }) => {
  const swallowed = await swallow(page, 'BackendLogin')
  await page.clock.install()
  await openPage('/login')
  await page.getByPlaceholder('管理员账号').fill('cafe01')
  await page.getByPlaceholder('访问密码').fill('cafe01-pass')
  const button = page.getByRole('button', { name: '安全登录' })
  await stopClock(page)
  await button.click()
  await expect.poll(() => swallowed.length).toBe(1)
  await expect(button).toHaveClass(/is-loading/)

  await page.clock.runFor(44_000)
  await expect(button).toHaveClass(/is-loading/)
  await page.clock.runFor(1_500)
  await expect(toast(page, '请求超时，请稍后重试')).toBeVisible()
  await expect(button).not.toHaveClass(/is-loading/)
  await expect(page).toHaveURL(/#\/login$/)
})
