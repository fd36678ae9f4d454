import { test, expect, login, framesOfType, storeState, storeAction, demoCloud, type Cafe } from './fixtures'
import type { Page } from '@playwright/test'

async function roomOf(page: Page, roomNo: string): Promise<any> {
  return ((await storeState(page, 'room'))?.rooms ?? []).find((r: any) => r.roomNo === roomNo)
}

async function loggedInWithRooms(page: Page): Promise<void> {
  await login(page)
  await expect.poll(async () => (await storeState(page, 'room'))?.rooms?.length ?? 0).toBe(4)
  await expect.poll(async () => (await storeState(page, 'room')).isBackendConnected).toBe(true)
  // The device list is applied.
  await expect
    .poll(async () => (await storeState(page, 'room')).rooms.every((r: any) => r.power === 'on' || r.power === 'off'))
    .toBe(true)
}

const ACTIVE = /(^|\s)active(\s|$)/

function toast(page: Page, text: string) {
  return page.locator('.el-message').filter({ hasText: text })
}

test('the sidebar names the product and the user, and navigates', async ({ page }) => {
  await login(page)
  await expect(page.getByTestId('brand')).toHaveText('Tirovel')
  await expect(page.getByTestId('user-name')).toHaveText('星际网咖')
  await expect(page.getByTestId('user-avatar')).toHaveText('星')
  await expect(page.getByTestId('nav-空调')).toHaveClass(ACTIVE)
  await page.getByTestId('nav-日志').click()
  await expect(page).toHaveURL(/#\/logs$/)
  await expect(page.getByTestId('nav-日志')).toHaveClass(ACTIVE)
  await expect(page.getByTestId('nav-空调')).not.toHaveClass(ACTIVE)

  await page.getByTestId('user-menu').click()
  await page.getByTestId('menu-profile').click()
  const dialog = page.locator('.el-dialog')
  await expect(dialog).toContainText('个人中心')
  await expect(dialog).toContainText('所属网吧')
  await expect(dialog).toContainText('登录时间')
  await expect(dialog.locator('.el-dialog__headerbtn')).toHaveCount(0)
  await dialog.getByRole('button', { name: '关闭' }).click()
  await expect(dialog).toBeHidden()
})

test('a power command reaches the backend as the exact control frame, and the unit reports back', async ({ page, backendFrames }) => {
  await loggedInWithRooms(page)
  expect((await roomOf(page, '102')).power).toBe('off')
  expect((await storeAction(page, 'room', 'controlRoom', '102', 'power', 'on')).ok).toBe(true)
  await expect.poll(() => framesOfType(backendFrames(), 'control')).toEqual([
    {
      type: 'control',
      data: { entity_id: 'climate.room_102', action: 'set_hvac_mode', params: { hvac_mode: 'cool', temperature: 24 } },
    },
  ])
  // The demo cloud's unit reports the new state, which holds after the suppression window.
  await expect.poll(async () => (await roomOf(page, '102')).power, { timeout: 30_000 }).toBe('on')
})

test('with the link down a command sends nothing', async ({ page, cafe, backendFrames, bridgeCalls }) => {
  await loggedInWithRooms(page)
  await demoCloud(cafe, '/demo/link', { up: false })
  await expect.poll(async () => (await storeState(page, 'room')).isBackendConnected).toBe(false)
  expect((await storeAction(page, 'room', 'controlRoom', '101', 'power', 'off')).ok).toBe(false)
  expect(bridgeCalls().filter((c) => c.method === 'ControlRoom')).toHaveLength(0)
  expect(framesOfType(backendFrames(), 'control')).toHaveLength(0)
  expect((await roomOf(page, '101')).power).toBe('on')
})

test('a refused heat mode warns and shows the old mode', async ({ page, backendFrames }) => {
  await loggedInWithRooms(page)
  expect((await roomOf(page, '101')).mode).toBe('cool')
  // The store answers the refusal; the page that acted shows it.
  expect(await storeAction(page, 'room', 'controlRoom', '101', 'mode', 'heat')).toEqual({
    ok: false,
    notices: [{ kind: 'warning', text: '不支持制热模式' }],
  })
  expect((await roomOf(page, '101')).mode).toBe('cool')
  expect(framesOfType(backendFrames(), 'control')).toHaveLength(0)
})

test('the lock overlay stops clicks on the content but not on the sidebar', async ({ page, bridgeCalls }) => {
  await loggedInWithRooms(page)
  const lock = page.getByTestId('lock-button')
  await lock.hover()
  await expect(page.locator('.el-popper').filter({ hasText: '点击锁定操作' })).toBeVisible()
  await lock.click()
  await expect(page.getByTestId('lock-overlay')).toBeVisible()
  // The page's frames reach the test by their own way: the call may be seen a moment after the overlay.
  await expect.poll(() => bridgeCalls().some((c) => c.method === 'SaveUISetting' && (c.args[0] as any)?.value === 'true')).toBe(true)
  await lock.hover()
  await expect(page.locator('.el-popper').filter({ hasText: '操作已锁定，点击解锁' })).toBeVisible()

  // A click in the content lands on the overlay, not on the page under it.
  const box = (await page.locator('.content-area').boundingBox())!
  const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 }
  expect(await page.evaluate(({ x, y }) => (document.elementFromPoint(x, y) as HTMLElement).dataset.test, at)).toBe('lock-overlay')
  await page.mouse.click(at.x, at.y)
  await expect(toast(page, '操作已锁定，请点击右上角解锁')).toBeVisible()

  await page.getByTestId('nav-设置').click()
  await expect(page).toHaveURL(/#\/settings$/)
  await lock.click()
  await expect(page.getByTestId('lock-overlay')).toBeHidden()
})

async function kick(cafe: Cafe, msg: string): Promise<void> {
  const answer = await demoCloud(cafe, '/demo/push', { type: 'kicked', msg })
  expect(answer.sent).toBe(true)
}

test('a kicked login returns to the login page with the notice', async ({ page, cafe, bridgeCalls }) => {
  for (const [msg, shown] of [
    ['账号在其他设备登录', '账号在其他设备登录'],
    ['', '请联系技术支持'],
  ]) {
    await loggedInWithRooms(page)
    await kick(cafe, msg)
    await expect(page).toHaveURL(/#\/login$/)
    const box = page.locator('.el-message-box')
    await expect(box).toContainText(shown)
    await expect(box.locator('.el-message-box__headerbtn')).toHaveCount(0)
    await box.getByRole('button', { name: '确定' }).click()
    await expect(box).toBeHidden()
    expect((await storeState(page, 'auth')).isLoggedIn).toBe(false)
  }
  await expect.poll(() => bridgeCalls().filter((c) => c.method === 'BackendLogout').length).toBe(2)
})

test('the theme survives a reload', async ({ page }) => {
  await login(page)
  await page.getByTestId('theme-button').click()
  await page.getByTestId('theme-dark').click()
  await expect(page.locator('body')).toHaveClass(/dark-theme/)
  expect(await page.evaluate(() => localStorage.getItem('theme'))).toBe('dark')
  await page.reload()
  await login(page)
  await expect(page.locator('body')).toHaveClass(/dark-theme/)
  expect((await storeState(page, 'theme')).currentTheme).toBe('dark')
  await page.getByTestId('theme-button').click()
  await expect(page.getByTestId('theme-dark')).toHaveClass(/current/)
  await page.getByTestId('theme-green').click()
  await expect(page.locator('body')).not.toHaveClass(/dark-theme/)
})

test.describe('update badge', () => {
  test.use({ autoOpen: false })

  test('the version check goes out 1 s after the main frame opens on a link that is already up', async ({ page, openPage, backendFrames, bridgeCalls, bridgeSettled }) => {
    // A fixed start, so the pause is never in the past whatever today's date.
    await page.clock.install({ time: new Date('2026-01-05T08:59:00') })
    await page.clock.pauseAt(new Date('2026-01-05T09:00:00'))
    await openPage('/login')
    await login(page)
    const checks = () => bridgeCalls().filter((c) => c.method === 'CheckLatestVersion')
    // The badge asks for the update status first and for the link's after it.
    await expect.poll(() => bridgeCalls().some((c) => c.method === 'GetUpdateStatus')).toBe(true)
    await bridgeSettled()
    expect(bridgeCalls().filter((c) => c.method === 'GetWebsocketStatus').length).toBeGreaterThanOrEqual(2)
    expect(checks()).toHaveLength(0)
    await page.clock.runFor(990)
    await bridgeSettled()
    expect(checks()).toHaveLength(0)
    await page.clock.runFor(20)
    await expect.poll(() => framesOfType(backendFrames(), 'check_update')).toEqual([{ type: 'check_update', data: { versionCode: 10167 } }])
    await expect.poll(() => checks().length).toBe(1)
    await page.clock.runFor(5000)
    await bridgeSettled()
    expect(checks()).toHaveLength(1)
  })

  test('an offer is downloaded and applied after the confirmation', async ({ page, cafe, openPage, bridgeCalls }) => {
    const applied = () => bridgeCalls().filter((c) => c.method === 'ApplyUpdate')
    await openPage('/login')
    await loggedInWithRooms(page)
    // The download is held back long enough to be seen going on, even on a loaded machine.
    const offer = await demoCloud(cafe, '/demo/update?delay_ms=6000')
    await demoCloud(cafe, '/demo/push', { type: 'version_push', data: offer })
    await expect(toast(page, '发现新版本 1.1.68，点击顶部栏下载')).toBeVisible()
    const badge = page.getByTestId('update-badge')
    await expect(badge).toHaveAttribute('data-view', 'offer')
    await expect(badge).toHaveText(/v1\.1\.68/)

    await badge.click()
    await expect(badge).toHaveAttribute('data-view', 'downloading')
    await expect(badge).toHaveText('0%')
    await expect(badge).toHaveAttribute('data-view', 'ready', { timeout: 30_000 })
    await expect(badge).toHaveText(/点击更新/)
    await expect(toast(page, '下载完成，点击"重启更新"完成安装')).toBeVisible()
    await expect
      .poll(() => bridgeCalls().find((c) => c.method === 'StartUpdate')?.args)
      .toEqual([offer.version, offer.download_url, offer.changelog, offer.version_code, offer.file_size, offer.file_hash, false])

    await badge.click()
    const box = page.locator('.el-message-box')
    await expect(box).toContainText('确认更新')
    await expect(box).toContainText('更新将关闭程序并重启，确定继续吗？')
    await box.getByRole('button', { name: '稍后' }).click()
    await expect(box).toBeHidden()
    expect(applied()).toHaveLength(0)
    await badge.click()
    await box.getByRole('button', { name: '立即更新' }).click()
    await expect.poll(() => applied().length).toBe(1)
    await expect(toast(page, '测试中不安装')).toBeVisible()
  })

  test('a failed download offers a retry, which downloads again', async ({ page, cafe, openPage, bridgeCalls }) => {
    await openPage('/login')
    await loggedInWithRooms(page)
    const offer = await demoCloud(cafe, '/demo/update')
    await demoCloud(cafe, '/demo/push', { type: 'version_push', data: { ...offer, file_hash: '0'.repeat(64) } })
    const badge = page.getByTestId('update-badge')
    await badge.click()
    await expect(badge).toHaveAttribute('data-view', 'error', { timeout: 30_000 })
    await expect(badge).toHaveText(/重试/)
    await expect(toast(page, '更新失败: 未知错误')).toBeVisible()
    await badge.click()
    await expect.poll(() => bridgeCalls().filter((c) => c.method === 'StartUpdate').length).toBe(2)
    await expect(badge).toHaveAttribute('data-view', 'error', { timeout: 30_000 })
  })

  test('a forced offer shows no offer, then its download, also after reopening, and applies without asking', async ({ page, cafe, openPage, bridgeCalls }) => {
    const applied = () => bridgeCalls().filter((c) => c.method === 'ApplyUpdate')
    await openPage('/login')
    await loggedInWithRooms(page)
    const badge = page.getByTestId('update-badge')
    // The download is held back long enough to be seen going on, even on a loaded machine.
    const offer = await demoCloud(cafe, '/demo/update?delay_ms=6000')
    await demoCloud(cafe, '/demo/push', { type: 'version_push', data: { ...offer, force_update: true } })
    await expect(badge).toHaveAttribute('data-view', 'downloading')
    await expect(toast(page, '发现新版本')).toHaveCount(0)
    await expect(badge).toHaveAttribute('data-view', 'ready', { timeout: 30_000 })
    await badge.click()
    await expect.poll(() => applied().length).toBe(1)
    await expect(page.locator('.el-message-box')).toHaveCount(0)
    await expect(toast(page, '测试中不安装')).toBeVisible()
    expect(bridgeCalls().some((c) => c.method === 'StartUpdate')).toBe(false)

    // A main frame opened during a download shows it at once.
    // Held back for the longest the fake backend allows: the logout and login below take their time.
    const slow = await demoCloud(cafe, '/demo/update?delay_ms=30000')
    await demoCloud(cafe, '/demo/push', { type: 'version_push', data: { ...slow, force_update: true } })
    await expect(badge).toHaveAttribute('data-view', 'downloading')
    await page.getByTestId('user-menu').click()
    await page.getByTestId('menu-logout').click()
    await expect(page).toHaveURL(/#\/login$/)
    await login(page)
    await expect(badge).toHaveAttribute('data-view', 'downloading')
    await expect(badge).toHaveText('0%')
  })
})
