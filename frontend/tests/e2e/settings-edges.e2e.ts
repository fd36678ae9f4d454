// The settings page at its edges: what the number fields take, what Enter does, what a push does
// to unsaved edits, and what a logout or a kick does to them.
import type { Locator, Page } from '@playwright/test'
import { test, expect, login, demoCloud, framesOfType, storeState, type BackendFrame } from './fixtures'
import { clientPc, registerPc } from './peers'

test.describe.configure({ timeout: 60_000 })

async function openSettings(page: Page, tab = '0'): Promise<void> {
  await login(page)
  await expect.poll(async () => (await storeState(page, 'room'))?.config?.acSettings?.clientMaxTemp ?? 0).toBe(28)
  await page.getByRole('link', { name: '设置' }).click()
  await expect(page.getByTestId('settings-page')).toBeVisible()
  if (tab !== '0') await page.getByTestId(`settings-tab-${tab}`).click()
}

function field(scope: Page | Locator, id: string): Locator {
  return scope.locator(`input[data-test="${id}"], [data-test="${id}"] input`)
}

const toast = (page: Page, text: string) => page.locator('.el-message').filter({ hasText: text })
const acSaves = (frames: BackendFrame[]) => framesOfType(frames, 'update_ac_settings').map((m) => m.data)
const box = (page: Page) => page.locator('.el-message-box')

async function type(page: Page, id: string, text: string): Promise<void> {
  const input = field(page, id)
  await input.fill(text)
  await input.blur()
}

test('the temperature limits take whole degrees, and the rule is checked on what is kept', async ({ page, cafe, backendFrames }) => {
  await openSettings(page, '1')
  const pc = await clientPc(cafe)
  await registerPc(pc)
  await type(page, 'client-min-temp', '20.6')
  await type(page, 'client-max-temp', '20.9')
  // Whole degrees, as the program keeps them: 20.6 and 20.9 are one degree and are refused.
  await expect(field(page, 'client-min-temp')).toHaveValue('21')
  await expect(field(page, 'client-max-temp')).toHaveValue('21')
  await page.getByTestId('settings-save').click()
  await expect(toast(page, '最低温度必须小于最高温度')).toBeVisible()

  await type(page, 'client-min-temp', '20.4')
  await type(page, 'client-max-temp', '26.5')
  await page.getByTestId('settings-save').click()
  await expect(toast(page, '空调设置保存成功')).toBeVisible()
  await expect.poll(() => acSaves(backendFrames()).length).toBe(1)
  expect(acSaves(backendFrames())[0]).toMatchObject({ clientMinTemp: 20, clientMaxTemp: 27 })
  expect(await pc.next('cmd', 'AC_SETTINGS_UPDATE')).toMatchObject({ minTemp: 20, maxTemp: 27 })
  await expect(field(page, 'client-min-temp')).toHaveValue('20')
  await expect(field(page, 'client-max-temp')).toHaveValue('27')
  pc.close()
})

test('Enter in a lone field neither submits nor reloads', async ({ page, backendFrames }) => {
  await openSettings(page, '1')
  const loads: string[] = []
  page.on('load', () => loads.push(page.url()))
  await page.evaluate(() => ((window as unknown as { stillHere: boolean }).stillHere = true))
  // Without the patrol the idle time is the only field of its form.
  await page.getByTestId('ac-patrolEnabled').click()
  await expect(field(page, 'ac-patrolInterval')).toHaveCount(0)
  const idle = field(page, 'ac-idleTimeBeforeShutdown')
  await idle.fill('45')
  await idle.press('Enter')
  // The page answers the next step as the same page: a save goes out and is reported.
  await page.getByTestId('settings-save').click()
  await expect(toast(page, '空调设置保存成功')).toBeVisible()
  expect(await page.evaluate(() => (window as unknown as { stillHere?: boolean }).stillHere)).toBe(true)
  expect(loads).toEqual([])
  await expect(page).toHaveURL(/#\/settings$/)
  await expect.poll(() => acSaves(backendFrames()).map((d) => d.idleTimeBeforeShutdown)).toEqual([45])
})

test('emptied minute fields save their defaults and show them', async ({ page, backendFrames }) => {
  await openSettings(page, '1')
  await type(page, 'ac-patrolInterval', '')
  await type(page, 'ac-idleTimeBeforeShutdown', '')
  await expect(field(page, 'ac-patrolInterval')).toHaveValue('')
  await page.getByTestId('settings-save').click()
  await expect(toast(page, '空调设置保存成功')).toBeVisible()
  await expect.poll(() => acSaves(backendFrames()).length).toBe(1)
  expect(acSaves(backendFrames())[0]).toMatchObject({ patrolInterval: 15, idleTimeBeforeShutdown: 30 })
  // What was saved is what is shown.
  await expect(field(page, 'ac-patrolInterval')).toHaveValue('15')
  await expect(field(page, 'ac-idleTimeBeforeShutdown')).toHaveValue('30')
})

test('a logout asks about unsaved settings first, and saves them while still logged in', async ({ page, bridgeCalls }) => {
  await openSettings(page)
  await field(page, 'display-text').fill('退出前的文字')
  await page.getByTestId('user-menu').click()
  await page.getByTestId('menu-logout').click()
  await expect(box(page)).toContainText('当前设置有未保存的修改，是否保存？')
  // Still the main frame behind the box: nothing has logged out yet.
  await expect(page.getByTestId('main-frame')).toBeVisible()
  expect(bridgeCalls().map((c) => c.method)).not.toContain('BackendLogout')
  await box(page).getByRole('button', { name: '保存', exact: true }).click()
  await expect(toast(page, '基础设置保存成功')).toBeVisible()
  await expect(page.getByTestId('login-card')).toBeVisible()
  const methods = bridgeCalls().map((c) => c.method)
  expect(methods.indexOf('SaveBasicSettings')).toBeGreaterThan(-1)
  expect(methods.indexOf('SaveBasicSettings')).toBeLessThan(methods.indexOf('BackendLogout'))
})

test('a kick drops unsaved settings without asking and shows its notice at once', async ({ page, cafe, bridgeCalls }) => {
  await openSettings(page)
  await field(page, 'display-text').fill('被踢前的文字')
  await demoCloud(cafe, '/demo/push', { type: 'kicked', msg: '账号在别处登录' })
  const notice = page.locator('.el-message-box', { hasText: '账号在别处登录' })
  await expect(notice).toBeVisible()
  await expect(page.locator('.el-message-box', { hasText: '当前设置有未保存的修改' })).toHaveCount(0)
  await expect(page.getByTestId('login-card')).toBeVisible()
  await notice.getByRole('button', { name: '确定' }).click()
  expect(bridgeCalls().map((c) => c.method)).not.toContain('SaveBasicSettings')
})

test('settings pushed again keep the unsaved edits, and leaving still asks', async ({ page, cafe, bridgeCalls }) => {
  await openSettings(page, '1')
  await type(page, 'client-max-temp', '26')
  await field(page, 'display-text').count()
  const configReads = () => bridgeCalls().filter((c) => c.method === 'GetConfig').length
  const before = configReads()
  // The link drops and comes back: the backend pushes the settings again, and the tab reads them.
  await demoCloud(cafe, '/demo/link', { up: false })
  await expect.poll(async () => (await storeState(page, 'room')).isBackendConnected).toBe(false)
  await demoCloud(cafe, '/demo/link', { up: true })
  await expect.poll(async () => (await storeState(page, 'room')).isBackendConnected, { timeout: 30_000 }).toBe(true)
  await expect.poll(configReads, { timeout: 30_000 }).toBeGreaterThan(before)
  await expect(field(page, 'client-max-temp')).toHaveValue('26')

  await page.getByTestId('settings-tab-0').click()
  await expect(box(page)).toContainText('当前设置有未保存的修改，是否保存？')
  await box(page).getByRole('button', { name: '不保存' }).click()
  await page.getByTestId('settings-tab-1').click()
  // "不保存" goes back to what the program holds: the pushed settings.
  await expect(field(page, 'client-max-temp')).toHaveValue('28')
})

test('the lock keeps the keyboard out of the page too', async ({ page, bridgeCalls }) => {
  await openSettings(page)
  const content = page.locator('.content-area > .content')
  const text = field(page, 'display-text')
  await page.getByTestId('lock-button').click()
  await expect(page.getByTestId('lock-overlay')).toBeVisible()
  const focusInContent = () => content.evaluate((el) => el.contains(document.activeElement))
  for (let i = 0; i < 25; i++) {
    await page.keyboard.press('Tab')
    expect(await focusInContent()).toBe(false)
  }
  // Typed keys go nowhere in the page either.
  await page.keyboard.type('锁定时输入')
  await expect(text).toHaveValue('欢迎光临星际网咖')
  await page.keyboard.press('Escape')

  // Unlocked, the same keys reach the fields.
  await page.getByTestId('lock-button').click()
  await expect(page.getByTestId('lock-overlay')).toHaveCount(0)
  await expect
    .poll(async () => {
      await page.keyboard.press('Tab')
      return focusInContent()
    })
    .toBe(true)
  expect(bridgeCalls().map((c) => c.method)).not.toContain('SaveBasicSettings')
})
