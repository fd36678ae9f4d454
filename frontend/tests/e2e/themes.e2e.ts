// Every page and the dialogs it opens, in every theme of the theme menu: each visible text must be
// readable against what lies behind it. A screenshot of each view is kept for a person to look at.
import { mkdirSync } from 'node:fs'
import path from 'node:path'
import type { Locator, Page } from '@playwright/test'
import { test, expect, login, demoCloud, storeAction, storeState, ROOT } from './fixtures'
import { bridgeCall, goRoute } from './pageTools'
import { formatOffender, unreadableControls, unreadableTexts } from './contrast'

const THEMES = ['default', 'dark', 'green', 'purple', 'orange', 'gradient']
const SHOTS = path.join(ROOT, 'build', 'screenshots')

test.describe.configure({ timeout: 480_000 })
test.use({ viewport: { width: 1200, height: 800 } })

const card = (page: Page, roomNo: string) => page.locator(`[data-test="room-card"][data-room-no="${roomNo}"]`)
const dialog = (page: Page, title: string) => page.locator('.el-dialog', { hasText: title })

async function closeWith(scope: Locator, button: string): Promise<void> {
  await scope.getByRole('button', { name: button, exact: true }).click()
  await expect(scope).toBeHidden()
}

for (const theme of THEMES) {
  test(`every text is readable in the ${theme} theme`, async ({ page, cafe }) => {
    mkdirSync(SHOTS, { recursive: true })
    const problems: string[] = []
    const look = async (view: string) => {
      for (const o of await unreadableTexts(page)) problems.push(formatOffender(view, o))
      await page.screenshot({ path: path.join(SHOTS, `${theme}-${view}.png`) })
    }
    // The view's controls under the pointer and the keyboard's focus.
    const lookAtControls = async (view: string, selector?: string) => {
      for (const o of await unreadableControls(page, selector)) problems.push(formatOffender(view, o))
    }

    await login(page)
    await expect(page.getByTestId('room-card')).toHaveCount(4)
    await expect.poll(async () => (await storeState(page, 'room')).isBackendConnected).toBe(true)
    // Something for the logs page and the accounts table to show.
    await bridgeCall(page, 'ControlRoom', { roomNo: '101', action: 'temp', value: 26, operator: '中控端' })
    await bridgeCall(page, 'CreateSubControlAccount', { username: 'front', password: 'front-pass', displayName: '前台' })

    await page.getByTestId('theme-button').click()
    await page.getByTestId(`theme-${theme}`).click()
    await expect.poll(async () => (await storeState(page, 'theme')).currentTheme).toBe(theme)
    await page.getByTestId('theme-button').click()
    await expect(page.getByTestId(`theme-${theme}`)).toBeVisible()
    await look('theme-menu')
    await page.keyboard.press('Escape')
    await expect(page.getByTestId(`theme-${theme}`)).toBeHidden()

    // The engineering mode shows the editing tools too; one unit goes offline; a new version is
    // offered (badge and toast), then downloaded, so every later view shows the ready badge.
    if (!(await storeState(page, 'preferences')).engineeringMode) await storeAction(page, 'preferences', 'toggleEngineeringMode')
    await expect(page.getByTestId('group-add')).toBeVisible()
    await demoCloud(cafe, '/demo/remote', { entity_id: 'climate.vip_301', state: 'unavailable' })
    await expect(card(page, '301')).toHaveClass(/offline/)
    await demoCloud(cafe, '/demo/push', { type: 'version_push', data: await demoCloud(cafe, '/demo/update') })
    const badge = page.getByTestId('update-badge')
    await expect(badge).toHaveAttribute('data-view', 'offer')
    await look('dashboard-grid')
    // The frame's, the header's and the bar's controls, and those of one card (all cards alike).
    await lookAtControls(
      'dashboard-grid',
      '.window-controls button, .nav-item, [data-page-header] button, .el-segmented__item, section.bar button, [data-test=room-card][data-room-no="101"] button',
    )
    await badge.click()
    await expect(badge).toHaveAttribute('data-view', 'ready', { timeout: 30_000 })

    await card(page, '101').getByTestId('settings-button').click()
    const rules = card(page, '101').getByTestId('room-rules')
    await rules.getByTestId('rule-min-online').locator('.el-switch').click()
    await expect(rules.getByTestId('rule-min-online')).toContainText('人时关机')
    await look('room-rules')
    await rules.getByTestId('rules-back').click()

    await card(page, '101').getByTestId('log-button').click()
    await expect(page.getByTestId('log-dialog')).toContainText('中控端')
    await look('room-log-dialog')
    await page.keyboard.press('Escape')
    await expect(page.getByTestId('log-dialog')).toBeHidden()

    await card(page, '101').getByTestId('bind-add').click()
    await expect(page.getByTestId('binding-dialog')).toBeVisible()
    await look('binding-dialog')
    await closeWith(page.getByTestId('binding-dialog'), '取消')

    await page.getByTestId('group-add').click()
    await expect(dialog(page, '新增分组')).toBeVisible()
    await look('group-dialog')
    await closeWith(dialog(page, '新增分组'), '取消')

    await page.getByTestId('patrol').click()
    await expect(page.getByTestId('patrol-dialog')).toBeVisible()
    await look('patrol-dialog')
    await closeWith(page.getByTestId('patrol-dialog'), '取消')

    await page.getByTestId('all-off').click()
    const box = page.locator('.el-message-box')
    await expect(box).toContainText('确定要关闭所有空调吗？')
    await look('confirm-box')
    await closeWith(box, '取消')

    await page.getByTestId('view-list').click()
    await expect(page.getByTestId('room-table')).toBeVisible()
    await look('dashboard-table')

    await goRoute(page, '/light', 'lights-page')
    await expect(page.locator('[data-test=light-room][data-room-no="L3"]')).toBeVisible()
    await look('lights-grid')
    await page.locator('[data-test=light-room][data-room-no="L2"]').getByTestId('room-log').click()
    await expect(page.getByTestId('room-log-entry').first()).toBeVisible()
    await look('lights-log-dialog')
    await page.keyboard.press('Escape')
    await expect(page.getByTestId('room-logs')).toBeHidden()
    // An offline room with a light off and a computer that never answers, in the list view too.
    await bridgeCall(page, 'ImportComputers', [{ computerName: 'PC-099', ip: '' }])
    await bridgeCall(page, 'BindLightComputerToRoom', 'PC-099', 'L3')
    await storeAction(page, 'presence', 'refreshLightComputerBindings')
    await demoCloud(cafe, '/demo/remote', { entity_id: 'switch.l3_left', state: 'off' })
    await page.getByTestId('view-list').click()
    await expect(page.getByTestId('room-list')).toBeVisible()
    await expect(page.locator('[data-test=light-switch][data-entity-id="switch.l3_left"]')).toHaveAttribute('data-state', 'off')
    await expect(page.getByTestId('room-list').locator('.machine', { hasText: '99' })).toBeVisible()
    await look('lights-list')
    await lookAtControls('lights-list', '[data-test=light-switch], [data-test=room-list] .machine')

    await goRoute(page, '/logs', 'logs-page')
    await expect(page.getByTestId('log-row').filter({ hasText: '101' }).first()).toBeVisible()
    await look('logs')

    await goRoute(page, '/settings', 'settings-page')
    for (const [tab, view] of [
      ['0', 'settings-basic'],
      ['1', 'settings-ac'],
      ['2', 'settings-light'],
      ['3', 'settings-subcontrol'],
      ['4', 'settings-about'],
    ]) {
      await page.getByTestId(`settings-tab-${tab}`).click()
      await expect(page.locator('.el-tab-pane:visible')).toHaveCount(1)
      await look(view)
    }
    await page.getByTestId('settings-tab-0').click()
    await lookAtControls('settings-basic', '[data-test=settings-save], [role="tab"]')
    await page.getByTestId('settings-tab-3').click()
    await page.getByTestId('add-account').click()
    await expect(page.getByTestId('add-account-dialog')).toBeVisible()
    await look('account-dialog')
    await lookAtControls('account-dialog', '[data-test=add-account-dialog] button')
    await closeWith(page.getByTestId('add-account-dialog'), '取消')
    await page.getByTestId('password-front').click()
    await expect(page.getByTestId('password-dialog')).toBeVisible()
    await look('password-dialog')
    await lookAtControls('password-dialog', '[data-test=password-dialog] button')
    await closeWith(page.getByTestId('password-dialog'), '取消')
    await page.getByTestId('edit-front').click()
    const edit = page.getByTestId('edit-account-dialog')
    await expect(edit).toBeVisible()
    await look('account-edit-dialog')
    await edit.getByRole('tab', { name: '空调权限' }).click()
    await look('account-permissions')
    await closeWith(edit, '取消')

    await page.getByTestId('user-menu').click()
    await expect(page.getByTestId('menu-profile')).toBeVisible()
    await look('user-menu')
    await page.getByTestId('menu-profile').click()
    await expect(page.getByTestId('profile')).toBeVisible()
    await look('profile-dialog')
    await page.getByTestId('profile-close').click()
    await expect(page.getByTestId('profile')).toBeHidden()

    await page.getByTestId('window-close').click()
    await expect(box).toContainText('确定要退出程序吗？')
    await look('quit-box')
    await closeWith(box, '取消')

    // The login page keeps its own look whatever the theme.
    await page.getByTestId('user-menu').click()
    await page.getByTestId('menu-logout').click()
    await expect(page.getByTestId('login-card')).toBeVisible()
    await look('login')
    await lookAtControls('login')

    expect(problems).toEqual([])
  })
}
