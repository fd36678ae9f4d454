import type { Page } from '@playwright/test'
import { test, expect, login, framesOfType, storeAction, storeState } from './fixtures'

// Each test starts its own cafe and logs in; a busy machine needs more than the default.
test.describe.configure({ timeout: 60_000 })
// The timed patrol and the idle shutdown would switch rooms off by themselves once their time came,
// which a loaded machine reaches within a test: a minute of an hour holds them off.
test.use({ cafeOptions: { backendArgs: [], testhostArgs: ['--test-minute-ms', '3600000'] } })

const card = (page: Page, roomNo: string) => page.locator(`[data-test="room-card"][data-room-no="${roomNo}"]`)
const cell = (page: Page, roomNo: string) => page.locator(`[data-test="room-cell"][data-room-no="${roomNo}"]`)
const toastText = (page: Page, text: string) => page.locator('.el-message').filter({ hasText: text })
const shownRooms = (page: Page) => page.getByTestId('room-card').evaluateAll((els) => els.map((e) => e.getAttribute('data-room-no')))
const groupTab = (page: Page, name: string) => page.getByTestId('group-tab').filter({ hasText: name })

// The engineering mode is a saved preference: a later session starts in it.
async function openEngineering(page: Page): Promise<void> {
  await login(page)
  await expect(page.getByTestId('room-card')).toHaveCount(4)
  await expect.poll(async () => (await storeState(page, 'room')).isBackendConnected).toBe(true)
  if (!(await storeState(page, 'preferences')).engineeringMode) await storeAction(page, 'preferences', 'toggleEngineeringMode')
}

test('groups are created, filled, renamed and deleted', async ({ page }) => {
  test.setTimeout(90_000)
  await openEngineering(page)
  await page.getByTestId('group-add').click()
  const dialog = page.locator('.el-dialog', { hasText: '新增分组' })
  await expect(dialog).toBeVisible()
  await dialog.getByRole('button', { name: '确定' }).click()
  await expect(toastText(page, '请输入分组名称')).toBeVisible()
  await dialog.getByPlaceholder('请输入分组名称').fill('一楼')
  await dialog.getByPlaceholder('请输入分组名称').press('Enter')
  await expect(toastText(page, '分组创建成功')).toBeVisible()
  await expect(dialog).toBeHidden()
  await expect(groupTab(page, '一楼')).toHaveText(/一楼\s*0/)

  // The room's group menu.
  await card(page, '101').click({ button: 'right' })
  const menu = page.getByTestId('room-group-menu')
  await expect(menu).toContainText('设置分组 - 101')
  await menu.getByText('一楼').click()
  await expect(groupTab(page, '一楼')).toHaveText(/一楼\s*1/)
  await page.getByTestId('dashboard-page').click({ position: { x: 5, y: 5 } })
  await expect(menu).toHaveCount(0)

  await groupTab(page, '一楼').click()
  await expect.poll(() => shownRooms(page)).toEqual(['101'])

  await groupTab(page, '一楼').click({ button: 'right' })
  await page.getByTestId('group-menu').getByText('重命名').click()
  const rename = page.locator('.el-dialog', { hasText: '重命名分组' })
  await rename.getByPlaceholder('请输入新名称').fill('一楼包间')
  await rename.getByRole('button', { name: '确定' }).click()
  await expect(toastText(page, '分组已重命名')).toBeVisible()

  // Stored by the program: a new session shows it.
  await page.reload()
  await openEngineering(page)
  await expect(groupTab(page, '一楼包间')).toHaveText(/一楼包间\s*1/)
  await groupTab(page, '一楼包间').click()
  await expect.poll(() => shownRooms(page)).toEqual(['101'])

  await groupTab(page, '一楼包间').click({ button: 'right' })
  await page.getByTestId('group-menu').getByText('删除分组').click()
  const box = page.locator('.el-message-box')
  await expect(box).toContainText('确定要删除分组「一楼包间」吗？')
  await box.getByRole('button', { name: '删除' }).click()
  await expect(toastText(page, '分组已删除')).toBeVisible()
  await expect(groupTab(page, '一楼包间')).toHaveCount(0)
  await expect.poll(() => shownRooms(page)).toHaveLength(4)
})

test('the group name dialog takes typing and Enter as soon as it opens', async ({ page }) => {
  await openEngineering(page)
  await page.getByTestId('group-add').click()
  await expect(page.getByPlaceholder('请输入分组名称')).toBeFocused()
  await page.keyboard.type('二楼')
  await page.keyboard.press('Enter')
  await expect(toastText(page, '分组创建成功')).toBeVisible()
  await expect(groupTab(page, '二楼')).toBeVisible()

  await groupTab(page, '二楼').click({ button: 'right' })
  await page.getByTestId('group-menu').getByText('重命名').click()
  const name = page.getByPlaceholder('请输入新名称')
  await expect(name).toBeFocused()
  await expect(name).toHaveValue('二楼')
  await page.keyboard.press('End')
  await page.keyboard.type('包间')
  await page.keyboard.press('Enter')
  await expect(toastText(page, '分组已重命名')).toBeVisible()
  await expect(groupTab(page, '二楼包间')).toBeVisible()
})

test('a dragged card saves the order, which a new session shows', async ({ page }) => {
  await openEngineering(page)
  await expect.poll(() => shownRooms(page)).toEqual(['201', '101', '102', '301'])
  await cell(page, '301').dragTo(cell(page, '201'))
  await expect(toastText(page, '排序已保存')).toBeVisible()
  await expect.poll(() => shownRooms(page)).toEqual(['301', '201', '101', '102'])

  await page.reload()
  await login(page)
  await expect.poll(() => shownRooms(page)).toEqual(['301', '201', '101', '102'])
})

test('binding dialog: import, rebind a room, and the patrol with and without the state check', async ({ page, backendFrames }) => {
  test.setTimeout(120_000)
  await openEngineering(page)
  const r102 = card(page, '102')
  await r102.getByTestId('bind-add').click()
  const dialog = page.locator('.el-dialog', { hasText: '绑定计算机到房间 102' })
  await expect(dialog).toBeVisible()
  await expect(dialog.getByTestId('binding-bound')).toContainText('3')

  // PC-099's address never answers (it is not an address), so room 102 will be empty.
  await dialog.getByTestId('binding-file').setInputFiles({
    name: 'computers.txt',
    mimeType: 'text/plain',
    buffer: Buffer.from('PC-099----127.0.0.300\r\n\r\n  PC-098  \n'),
  })
  await expect(toastText(page, '成功导入 2 台计算机')).toBeVisible()
  const available = dialog.getByTestId('binding-available')
  await expect(available).toContainText('99')
  await expect(available).toContainText('127.0.0.300')
  await dialog.getByTestId('binding-label-toggle').click()
  await expect(available).toContainText('PC-098')
  await expect(dialog.getByTestId('binding-label-toggle')).toHaveText('显示机号')

  await dialog.getByTestId('binding-bound').locator('[data-computer="PC-003"]').click()
  await dialog.getByTestId('binding-remove').click()
  await available.locator('[data-computer="PC-099"]').click()
  await dialog.getByTestId('binding-add').click()
  await dialog.getByTestId('binding-save').click()
  await expect(toastText(page, '已绑定 1 台计算机到房间 102')).toBeVisible()
  await expect(dialog).toBeHidden()
  await expect(r102.getByTestId('machines')).toContainText('99')

  const bindings = () =>
    framesOfType(backendFrames(), 'update_computer_bindings')
      .at(-1)
      ?.data?.bindings?.filter((b: any) => b.roomNo === '102')
  await expect.poll(bindings).toEqual([{ computerName: 'PC-099', roomNo: '102', ip: '127.0.0.300' }])

  // The other rooms' PCs answer pings on loopback once the scanner has been round.
  await expect
    .poll(async () => Object.values((await storeState(page, 'presence')).ipOnlineComputers).filter((c: any) => c.online).length, {
      timeout: 40_000,
    })
    .toBeGreaterThanOrEqual(5)

  const runPatrol = async (checkState: boolean) => {
    await page.getByTestId('patrol').click()
    const pd = page.locator('.el-dialog', { hasText: '巡逻检测' })
    await expect(pd).toContainText('将检查所有房间，关闭无客户机在线的房间空调')
    const box = pd.getByRole('checkbox', { name: '检测设备状态（跳过已关机的设备）' })
    await expect(box).toBeChecked()
    if (!checkState) await pd.getByText('检测设备状态（跳过已关机的设备）').click()
    await pd.getByRole('button', { name: '执行巡逻' }).click()
  }
  // Room 201's disable period (02:00 to 08:00) may switch it off as well, depending on the hour.
  const offs102 = () => framesOfType(backendFrames(), 'control').filter((m) => m.data.entity_id === 'climate.room_102')
  await runPatrol(true)
  await expect(page.locator('.el-message', { hasText: /巡逻完成，.*1 个(房间)?已是关机状态/ })).toBeVisible()
  expect(offs102()).toHaveLength(0)

  await runPatrol(false)
  await expect(page.locator('.el-message', { hasText: /^巡逻完成，已关闭 [12] 个空闲房间的空调$/ })).toBeVisible()
  await expect.poll(() => offs102().map((m) => m.data)).toEqual([{ entity_id: 'climate.room_102', action: 'turn_off', params: {} }])
})

test('one-click configuration, and a save while the link is down warns that the server lacks it', async ({ page, cafe }) => {
  test.setTimeout(60_000)
  await openEngineering(page)
  await card(page, '301').getByTestId('machines').dblclick()
  const dialog = page.locator('.el-dialog', { hasText: '绑定计算机到房间 301' })
  await expect(dialog).toBeVisible()

  await dialog.getByRole('button', { name: '一键配置' }).click()
  const box = page.locator('.el-message-box', { hasText: '根据空调名称中的数字范围，自动绑定对应机号的计算机' })
  await expect(box).toContainText('例如：')
  await expect(box).toContainText('请确保已导入机器列表，并且空调名称包含数字范围')
  await box.getByRole('button', { name: '开始配置' }).click()
  const result = page.locator('.el-message .toast-lines')
  await expect(result).toBeVisible()
  const lines = await result.locator(':scope > div').allInnerTexts()
  expect(lines[0]).toMatch(/^成功绑定 \d+ 台机器到 \d+ 个房间$/)
  expect(lines).toContain('VIP 301 21号: 021')
  await expect(dialog).toBeHidden()

  await cafe.stopBackend()
  await expect.poll(async () => (await storeState(page, 'room')).isBackendConnected).toBe(false)
  await card(page, '301').getByTestId('bind-add').click()
  await expect(dialog).toBeVisible()
  await dialog.getByTestId('binding-bound').locator('[data-computer="PC-021"]').click()
  await dialog.getByTestId('binding-remove').click()
  await expect(dialog.getByTestId('binding-bound')).toContainText('未绑定计算机')
  await dialog.getByTestId('binding-save').click()
  await expect(toastText(page, '已绑定 0 台计算机到房间 301')).toBeVisible()
  await expect(toastText(page, '绑定未同步到服务器（后端服务未连接）')).toBeVisible()
  await expect(card(page, '301').getByTestId('machines')).toHaveText('无机器+')
})
