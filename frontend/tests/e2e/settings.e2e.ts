import type { Locator, Page } from '@playwright/test'
import { test, expect, login, framesOfType, storeState, type BackendFrame } from './fixtures'
import { clientPc, registerPc, terminal, terminalLogin } from './peers'

// Each test logs in first and walks through several dialogs.
test.describe.configure({ timeout: 60_000 })

async function openSettings(page: Page, tab = '0'): Promise<void> {
  await login(page)
  // The login fills the room store half a second later; the tabs read it.
  await expect.poll(async () => (await storeState(page, 'room'))?.config?.supportContacts?.length ?? 0).toBeGreaterThan(0)
  await page.getByRole('link', { name: '设置' }).click()
  await expect(page.getByTestId('settings-page')).toBeVisible()
  if (tab !== '0') await page.getByTestId(`settings-tab-${tab}`).click()
}

// An input by its test id: the id sits on the input itself or on a wrapper around it.
function field(scope: Page | Locator, id: string): Locator {
  return scope.locator(`input[data-test="${id}"], [data-test="${id}"] input`)
}

function toast(page: Page, text: string) {
  return page.locator('.el-message').filter({ hasText: text })
}

async function setNumber(page: Page, testId: string, value: number): Promise<void> {
  const input = field(page, testId)
  await input.fill(String(value))
  await input.blur()
}

async function choose(page: Page, selectId: string, label: string): Promise<void> {
  await page.getByTestId(selectId).click()
  const option = page.locator('.el-select-dropdown__item:visible').filter({ hasText: label })
  await expect(option).toHaveCount(1)
  await option.click()
  await expect(page.locator('.el-select-dropdown__item:visible')).toHaveCount(0)
}

const save = (page: Page) => page.getByTestId('settings-save').click()
const acSaves = (frames: BackendFrame[]) => framesOfType(frames, 'update_ac_settings')

test('a basic save reaches the client PCs and their next registration', async ({ page, cafe, backendFrames }) => {
  await openSettings(page)
  const pc = await clientPc(cafe)
  const first = await registerPc(pc)
  expect(first.clientDisplayText).toBe('欢迎光临星际网咖')
  const text = field(page, 'display-text')
  await expect(text).toHaveValue('欢迎光临星际网咖')

  // Blank text is refused and nothing is sent.
  await text.fill('   ')
  await save(page)
  await expect(toast(page, '客户端显示文字不能为空')).toBeVisible()

  await text.fill('  夜猫网咖 A区  ')
  await save(page)
  await expect(toast(page, '基础设置保存成功')).toBeVisible()
  await expect(text).toHaveValue('夜猫网咖 A区')

  const push = await pc.next('cmd', 'AC_SETTINGS_UPDATE')
  expect(push).toMatchObject({ clientDisplayText: '夜猫网咖 A区', roomName: '夜猫网咖 A区' })
  const again = await registerPc(pc)
  expect(again).toMatchObject({ clientDisplayText: '夜猫网咖 A区', roomName: '夜猫网咖 A区', roomNo: '101' })
  await expect.poll(() => acSaves(backendFrames()).map((m) => m.data)).toEqual([{ clientDisplayText: '夜猫网咖 A区' }])
  pc.close()
})

test('leaving a dirty tab or the page asks whether to save', async ({ page, backendFrames }) => {
  await openSettings(page)
  const text = field(page, 'display-text')
  const box = page.locator('.el-message-box')

  // "不保存" puts the saved text back; the switch goes ahead.
  await text.fill('临时文字')
  await page.getByTestId('settings-tab-1').click()
  await expect(box).toContainText('当前设置有未保存的修改，是否保存？')
  await box.getByRole('button', { name: '不保存' }).click()
  await expect(page.getByTestId('ac-settings')).toBeVisible()
  await page.getByTestId('settings-tab-0').click()
  await expect(text).toHaveValue('欢迎光临星际网咖')
  await expect(box).toBeHidden()

  // "保存" saves the tab being left.
  await text.fill('新的显示文字')
  await page.getByTestId('settings-tab-2').click()
  await box.getByRole('button', { name: '保存', exact: true }).click()
  await expect(toast(page, '基础设置保存成功')).toBeVisible()
  await expect(page.getByTestId('light-settings')).toBeVisible()
  await expect.poll(() => acSaves(backendFrames()).map((m) => m.data.clientDisplayText)).toEqual(['新的显示文字'])

  // Leaving the page with a dirty tab asks the same; the page stays alive behind it.
  await page.getByTestId('settings-tab-0').click()
  await text.fill('离开前的文字')
  await page.getByRole('link', { name: '空调' }).click()
  await box.getByRole('button', { name: '不保存' }).click()
  await expect(page).toHaveURL(/#\/$/)
  await page.getByRole('link', { name: '设置' }).click()
  await expect(text).toHaveValue('新的显示文字')
  expect(acSaves(backendFrames())).toHaveLength(1)
})

test('the air-conditioning save checks the range and sends the 21 keys', async ({ page, cafe, backendFrames }) => {
  await openSettings(page, '1')
  await expect(field(page, 'client-max-temp')).toHaveValue('28')
  const pc = await clientPc(cafe)
  await registerPc(pc)

  await setNumber(page, 'client-min-temp', 20)
  await setNumber(page, 'client-max-temp', 20)
  await save(page)
  await expect(toast(page, '最低温度必须小于最高温度')).toBeVisible()
  // The inputs keep to 16..30.
  await setNumber(page, 'client-max-temp', 35)
  await expect(field(page, 'client-max-temp')).toHaveValue('30')

  // The automatic mode hides the temperature field, and its value (24) is sent as it stands,
  // even though the new range starts above it.
  await setNumber(page, 'client-min-temp', 25)
  await setNumber(page, 'client-max-temp', 27)
  await choose(page, 'auto-ac-mode', '自动模式')
  await expect(page.getByTestId('auto-ac-temp')).toBeHidden()
  await page.getByTestId('ac-antiExternalControlEnabled').click()
  await save(page)
  await expect(toast(page, '空调设置保存成功')).toBeVisible()

  await expect.poll(() => acSaves(backendFrames()).length).toBe(1)
  const data = acSaves(backendFrames())[0].data
  expect(data).toEqual({
    clientMinTemp: 25,
    clientMaxTemp: 27,
    autoAcDelay: '5',
    autoAcMode: 'auto',
    autoAcTemp: 24,
    autoShutdownEnabled: 1,
    patrolEnabled: 1,
    patrolCheckRunningState: 1,
    patrolInterval: 15,
    idleTimeBeforeShutdown: 30,
    clientDisplayText: '欢迎光临星际网咖',
    noPatrolEnabled: 0,
    noPatrolStartTime: '00:00',
    noPatrolEndTime: '08:00',
    heatModeDisabled: 1,
    fanOnlyDisabled: 0,
    autoModeDisabled: 0,
    dryModeDisabled: 0,
    coolModeDisabled: 0,
    antiExternalControlEnabled: 1,
    irRepeaterEnabled: 0,
  })
  // Applied at once: the client PCs get the new range.
  expect(await pc.next('cmd', 'AC_SETTINGS_UPDATE')).toMatchObject({ minTemp: 25, maxTemp: 27 })
  expect((await storeState(page, 'room')).config.acSettings).toMatchObject({ clientMinTemp: 25, autoAcMode: 'auto' })
  pc.close()
})

test('the light tab shows the pushed settings and saves the edited ones', async ({ page, backendFrames }) => {
  await openSettings(page, '2')
  // The pushed col3 disables the right panel; "enabled" and "auto_on_when_boot" arrive as the
  // boolean true and read as on.
  await expect(field(page, 'col3-disablePhysicalPanelSwitches-right')).toBeChecked()
  await expect(page.getByTestId('light-enabled')).toHaveClass(/is-checked/)
  await expect(page.getByTestId('light-autoOnWhenBoot')).toHaveClass(/is-checked/)

  const card = page.getByTestId('light-col2')
  await expect(card.getByRole('columnheader', { name: '自动开启' })).toBeVisible()
  await choose(page, 'light-offDelay', '不自动关闭')
  for (const col of ['col1', 'col2', 'col3', 'col4', 'col5', 'col6']) {
    await expect(page.getByTestId(`light-${col}`).getByRole('columnheader', { name: '自动关闭' })).toHaveCount(0)
  }
  await page.getByTestId('col3-disablePhysicalPanelSwitches-middle').click()
  await page.getByTestId('col2-visibleSwitches-right').click()
  await field(page, 'name-col2-left').fill('顶灯')
  await expect(card.getByRole('cell', { name: '顶灯' })).toBeVisible()
  await save(page)
  await expect(toast(page, '灯光设置保存成功')).toBeVisible()

  await expect.poll(() => framesOfType(backendFrames(), 'update_light_settings').length).toBe(1)
  const data = framesOfType(backendFrames(), 'update_light_settings')[0].data
  expect(data).toMatchObject({ enabled: 1, autoOnWhenBoot: 1, patrolEnabled: 0, offDelayMinutes: -1, patrolInterval: 15 })
  expect(data.col3.disablePhysicalPanelSwitches).toEqual(['right', 'middle'])
  expect(data.col2.visibleSwitches).toEqual(['left'])
  expect(data.switchNames.col2).toEqual({ left: '顶灯', right: '门牌' })
  expect(Object.keys(data.col6)).toHaveLength(5)
})

test('renaming one switch keeps the light automation on', async ({ page, backendFrames }) => {
  await openSettings(page, '2')
  await expect(page.getByTestId('light-enabled')).toHaveClass(/is-checked/)
  await field(page, 'name-col1-single').fill('吊灯')
  await save(page)
  await expect(toast(page, '灯光设置保存成功')).toBeVisible()
  await expect.poll(() => framesOfType(backendFrames(), 'update_light_settings').length).toBe(1)
  const data = framesOfType(backendFrames(), 'update_light_settings')[0].data
  expect(data).toMatchObject({ enabled: 1, autoOnWhenBoot: 1, patrolEnabled: 0 })
  expect(data.switchNames.col1).toEqual({ single: '吊灯' })
})

test.describe(() => {
  test.use({ viewport: { width: 1200, height: 800 } })

  test('the temperature range row fits its card', async ({ page }) => {
    await openSettings(page, '1')
    const card = page.getByTestId('ac-settings').locator('.settings-card', { hasText: '温度控制设置' })
    const row = card.locator('.inline-range').first()
    await expect(row).toContainText('°C')
    const edges = await row.evaluate((el) => {
      const body = el.closest('.el-card__body') as HTMLElement
      const inner = body.getBoundingClientRect().right - parseFloat(getComputedStyle(body).paddingRight)
      return { inner, parts: Array.from(el.children).map((c) => c.getBoundingClientRect().right) }
    })
    expect(edges.parts).toHaveLength(4)
    for (const right of edges.parts) expect(right).toBeLessThanOrEqual(edges.inner)
    // Both fields keep their buttons.
    for (const i of [0, 1]) {
      const b = (await row.locator('.el-input-number').nth(i).locator('.el-input-number__increase').boundingBox())!
      expect(b.x + b.width).toBeLessThanOrEqual(edges.inner)
    }
  })
})

test('accounts: create, permit, kick, re-password and delete, seen by a terminal', async ({ page, cafe }) => {
  // Many steps, each a round through the program: a loaded machine takes well over a minute.
  test.setTimeout(120_000)
  await openSettings(page, '3')
  const tab = page.getByTestId('subcontrol-settings')
  await expect(tab).toContainText('暂无账户，请添加账户')

  // A 5-character password passes the page and is refused by the program.
  await page.getByTestId('add-account').click()
  const add = page.getByTestId('add-account-dialog')
  await field(add, 'add-username').fill('ab')
  await field(add, 'add-password').focus()
  await expect(add).toContainText('用户名长度3-32个字符')
  await field(add, 'add-username').fill('front')
  await field(add, 'add-password').fill('12345')
  await field(add, 'add-display-name').fill('前台')
  await add.getByTestId('add-create').click()
  await expect(toast(page, '创建失败: 密码长度至少6位')).toBeVisible()
  await field(add, 'add-password').fill('front-pass')
  await add.getByTestId('add-create').click()
  await expect(toast(page, '账户创建成功')).toBeVisible()
  const row = page.getByTestId('accounts-table').getByRole('row', { name: /front/ })
  await expect(row).toContainText('前台')
  await expect(row).toContainText('启用')
  await expect(row).toContainText('离线')
  await expect(row).toContainText('从未登录')

  // A terminal logs in with it: the page shows it connected.
  const t1 = await terminal(cafe)
  expect(await terminalLogin(t1, 'front', 'front-pass')).toMatchObject({ success: true, displayName: '前台' })
  const card = page.getByTestId('terminal-127.0.0.1')
  await expect(card).toContainText('前台')
  await expect(card).toContainText('front')
  await expect(card).toContainText(/\d+秒/)
  await expect(row).toContainText('在线')

  // Permissions: one AC room and one light room; the terminal's state narrows at once.
  await page.getByTestId('edit-front').click()
  const edit = page.getByTestId('edit-account-dialog')
  await edit.getByRole('tab', { name: '空调权限' }).click()
  await edit.getByTestId('perm-ac-room-101').click()
  await edit.getByRole('tab', { name: '灯光权限' }).click()
  await edit.getByTestId('perm-light-room-L2').click()
  await edit.getByTestId('edit-save').click()
  await expect(toast(page, '账户更新成功')).toBeVisible()
  const narrowed = await t1.next('type', 'full_state', 1)
  expect(narrowed.rooms.map((r: any) => r.roomNo)).toEqual(['101'])
  expect(narrowed.lightRooms.map((r: any) => r.roomNo)).toEqual(['L2'])
  // The reload after the save shows the last login as this year's date.
  await expect(row).toContainText(String(new Date().getFullYear()))

  // The dialog opens again with the stored permissions.
  await page.getByTestId('edit-front').click()
  await edit.getByRole('tab', { name: '空调权限' }).click()
  await expect(edit.getByTestId('perm-ac-room-101')).toHaveClass(/is-checked/)
  await expect(edit.getByTestId('perm-ac-room-102')).not.toHaveClass(/is-checked/)
  await edit.getByRole('button', { name: '取消' }).click()

  // Kick.
  await card.getByRole('button').click()
  const box = page.locator('.el-message-box')
  await expect(box).toContainText('确定要断开 front 的连接吗？')
  await box.getByRole('button', { name: '断开' }).click()
  await expect(toast(page, '已断开连接')).toBeVisible()
  await expect.poll(() => t1.isClosed()).toBe(true)
  await expect(tab).toContainText('暂无副中控端连接')

  // New password: the old one no longer logs in.
  await page.getByTestId('password-front').click()
  const pw = page.getByTestId('password-dialog')
  await field(pw, 'new-password').fill('new-pass-1')
  await field(pw, 'confirm-password').fill('new-pass-2')
  await pw.getByTestId('password-submit').click()
  await expect(pw).toContainText('两次输入的密码不一致')
  await field(pw, 'confirm-password').fill('new-pass-1')
  await pw.getByTestId('password-submit').click()
  await expect(toast(page, '密码修改成功')).toBeVisible()
  const t2 = await terminal(cafe)
  expect(await terminalLogin(t2, 'front', 'front-pass')).toMatchObject({ success: false, error: '密码错误' })
  const t3 = await terminal(cafe)
  const ok = await terminalLogin(t3, 'front', 'new-pass-1')
  expect(ok.success).toBe(true)
  expect(ok.permissions).toEqual({ acRooms: ['101'], lightRooms: ['L2'], acGroups: [], lightGroups: [] })
  await expect(card).toBeVisible()

  // Delete: the terminal is told and dropped, the table empties.
  await page.getByTestId('delete-front').click()
  await expect(box).toContainText('确定要删除账户 "front" 吗？')
  await box.getByRole('button', { name: '删除' }).click()
  await expect(toast(page, '账户已删除')).toBeVisible()
  expect(await t3.next('type', 'kicked')).toMatchObject({ reason: '账户已被删除' })
  await expect(tab).toContainText('暂无账户，请添加账户')
  await expect(tab).toContainText('暂无副中控端连接')
  for (const t of [t1, t2, t3]) t.close()
})

test('the about tab lists the support contacts and copies a WeChat id', async ({ page, context }) => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write'])
  await openSettings(page, '4')
  const about = page.getByTestId('about-settings')
  await expect(about.getByTestId('about-version')).toHaveText('v1.1.67')
  await expect(about.getByTestId('contact-1')).toContainText('华东')
  await expect(about.getByTestId('contact-2')).toContainText('李工')
  await about.getByTestId('copy-1').click()
  await expect(toast(page, '微信号已复制')).toBeVisible()
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('zhang_support')
})
