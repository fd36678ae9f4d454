import { test, expect, login, storeState, demoCloud } from './fixtures'
import { bridgeCall, goRoute, lightCommandsSince, patchStore, settleLightAutomation } from './pageTools'

test.setTimeout(60_000)

// The fixture's light rooms: L1 (online, one switch on), L2 (online, left off, right on) and
// L3 (offline, three switches).
const sw = (page: any, entityId: string) => page.locator(`[data-test=light-switch][data-entity-id="${entityId}"]`)
const card = (page: any, roomNo: string) => page.locator(`[data-test=light-room][data-room-no="${roomNo}"]`)
const message = (page: any, text: string | RegExp) => page.locator('.el-message', { hasText: text })
const lightControl = (entity_id: string, action: string) => ({ type: 'light_control', data: { entity_id, action } })

async function openLights(page: any): Promise<void> {
  await login(page)
  await goRoute(page, '/light', 'lights-page')
  await expect(card(page, 'L3')).toBeVisible()
}

test('a switch click sends its light_control; the same room is held back for a second, another room is not', async ({ page, backendFrames, testhostLog }) => {
  await openLights(page)
  const from = await settleLightAutomation(page, backendFrames, testhostLog)
  // The automation switched L2's left light on; the unit's report lit it here.
  await expect(sw(page, 'switch.l2_left')).toHaveAttribute('data-state', 'on')
  await page.clock.setFixedTime(new Date('2026-03-01T10:00:00'))
  await sw(page, 'switch.l2_left').click()
  await expect(message(page, '包间102灯光 照明 已关闭')).toBeVisible()
  await expect(sw(page, 'switch.l2_left')).toHaveAttribute('data-state', 'off')
  await expect.poll(() => lightCommandsSince(backendFrames, from)).toEqual([lightControl('switch.l2_left', 'turn_off')])

  await sw(page, 'switch.l2_right').click()
  await expect(message(page, '操作过于频繁，请稍后')).toBeVisible()
  await sw(page, 'switch.l1_main').click()
  await expect(message(page, '包间101灯光 灯光 已关闭')).toBeVisible()

  await page.clock.setFixedTime(new Date('2026-03-01T10:00:01'))
  await sw(page, 'switch.l2_left').click()
  await expect(message(page, '包间102灯光 照明 已开启')).toBeVisible()
  await expect
    .poll(() => lightCommandsSince(backendFrames, from))
    .toEqual([
      lightControl('switch.l2_left', 'turn_off'),
      lightControl('switch.l1_main', 'turn_off'),
      lightControl('switch.l2_left', 'turn_on'),
    ])
  await expect(sw(page, 'switch.l2_left')).toHaveAttribute('data-state', 'on')
  await expect(sw(page, 'switch.l2_right')).toHaveAttribute('data-state', 'on')
})

test('全关 and 全开 switch the online rooms one switch after another, count them, and show the units\' reports', async ({ page, backendFrames, testhostLog }) => {
  await openLights(page)
  let from = await settleLightAutomation(page, backendFrames, testhostLog)
  const online = ['switch.l1_main', 'switch.l2_left', 'switch.l2_right']
  for (const id of online) await expect(sw(page, id)).toHaveAttribute('data-state', 'on')

  await page.getByTestId('all-on').click()
  await expect(message(page, /^已全部开启$/)).toBeVisible()
  expect(lightCommandsSince(backendFrames, from)).toEqual([])

  await page.getByTestId('all-off').click()
  await expect(message(page, '已全部关闭 (关闭3个开关)')).toBeVisible()
  // The answer can come before the fake backend has recorded the last frame.
  await expect.poll(() => lightCommandsSince(backendFrames, from)).toEqual(online.map((id) => lightControl(id, 'turn_off')))
  // 全关 shows nothing by itself: the switches go dark with the units' reports.
  for (const id of online) await expect(sw(page, id)).toHaveAttribute('data-state', 'off')
  await expect(page.getByTestId('light-room').first().getByTestId('room-status')).toHaveText('已关闭')

  from = backendFrames().length
  await page.getByTestId('all-on').click()
  await expect(message(page, '已全部开启 (开启3个开关)')).toBeVisible()
  await expect.poll(() => lightCommandsSince(backendFrames, from)).toEqual(online.map((id) => lightControl(id, 'turn_on')))
  for (const id of online) await expect(sw(page, id)).toHaveAttribute('data-state', 'on')
  // The offline room was left alone.
  await expect(sw(page, 'switch.l3_left')).toHaveAttribute('data-state', 'on')
  await expect(sw(page, 'switch.l3_right')).toHaveAttribute('data-state', 'on')
})

test('with the link down every switching shows its failure and nothing changes', async ({ page, cafe, backendFrames, testhostLog }) => {
  await openLights(page)
  const from = await settleLightAutomation(page, backendFrames, testhostLog)
  // Someone switches L2's door light off at the wall; the unit reports it.
  const res = await fetch(`http://127.0.0.1:${cafe.backendHttpPort}/demo/remote`, {
    method: 'POST',
    body: JSON.stringify({ entity_id: 'switch.l2_right', state: 'off' }),
  })
  expect(res.status).toBe(200)
  await expect(sw(page, 'switch.l2_right')).toHaveAttribute('data-state', 'off')
  await expect(sw(page, 'switch.l2_left')).toHaveAttribute('data-state', 'on')
  await cafe.stopBackend()
  await expect.poll(async () => (await storeState(page, 'room')).isBackendConnected).toBe(false)

  await sw(page, 'switch.l2_left').click()
  await expect(message(page, '控制失败: 后端服务未连接')).toBeVisible()
  await card(page, 'L2').getByTestId('room-switch').click()
  await expect(message(page, /^控制失败$/)).toBeVisible()
  await page.getByTestId('all-on').click()
  await expect(message(page, '全开失败')).toBeVisible()
  await page.getByTestId('all-off').click()
  await expect(message(page, '全关失败')).toBeVisible()

  await expect(sw(page, 'switch.l2_left')).toHaveAttribute('data-state', 'on')
  await expect(sw(page, 'switch.l2_right')).toHaveAttribute('data-state', 'off')
  await expect(sw(page, 'switch.l1_main')).toHaveAttribute('data-state', 'on')
  await expect(card(page, 'L2').getByTestId('room-status')).toHaveText('1/2 开启')
  expect(lightCommandsSince(backendFrames, from)).toEqual([])
})

test('a room log lists what was done in the room', async ({ page }) => {
  await openLights(page)
  await sw(page, 'switch.l2_right').click()
  await expect(message(page, '已关闭')).toBeVisible()
  await card(page, 'L2').getByTestId('room-log').click()
  const dialog = page.getByRole('dialog', { name: 'L2 操作日志' })
  // The light automation may write entries of its own into the room's log as well.
  await expect(dialog.getByTestId('room-log-entry').filter({ hasText: '门牌灯关闭' })).toContainText('中控端')
  await dialog.getByRole('button', { name: 'Close' }).click()

  await card(page, 'L1').getByTestId('room-log').click()
  await expect(page.getByRole('dialog', { name: 'L1 操作日志' })).toContainText('暂无操作记录')
})

test('engineering mode: binding computers with an import, groups, and a dragged order that stays', async ({ page, cafe }) => {
  await openLights(page)
  await patchStore(page, 'preferences', { engineeringMode: true })

  // Binding: import two computers, bind one of them to L3 next to the two it has.
  await card(page, 'L3').getByTestId('machines').dblclick()
  const dialog = page.getByRole('dialog', { name: '绑定计算机到房间 L3' })
  await expect(dialog.getByTestId('binding-bound').locator('.item')).toHaveCount(2)
  await dialog.getByTestId('binding-file').setInputFiles({
    name: 'pcs.txt',
    mimeType: 'text/plain',
    buffer: Buffer.from('PC-050----127.0.0.150\n\n----x\nPC-051'),
  })
  await expect(message(page, '成功导入 2 台计算机')).toBeVisible()
  await dialog.locator('[data-test=binding-available] [data-computer="PC-050"]').click()
  await dialog.getByTestId('binding-add').click()
  await dialog.getByTestId('binding-save').click()
  await expect(message(page, '已绑定 3 台计算机到房间 L3')).toBeVisible()
  await expect(dialog).toBeHidden()
  expect((await bridgeCall(page, 'GetLightComputerNameBindings'))['PC-050']).toBe('L3')
  await expect(card(page, 'L3').getByTestId('machines')).toContainText('50')

  // A save while the link is down is kept here and says it did not reach the server.
  await cafe.stopBackend()
  await card(page, 'L3').getByTestId('bind-computers').click()
  await dialog.locator('[data-test=binding-bound] [data-computer="PC-050"]').click()
  await dialog.getByTestId('binding-remove').click()
  await dialog.getByTestId('binding-save').click()
  await expect(message(page, '已绑定 2 台计算机到房间 L3')).toBeVisible()
  await expect(message(page, '未同步到服务器')).toBeVisible()
  expect((await bridgeCall(page, 'GetLightComputerNameBindings'))['PC-050']).toBeUndefined()

  // Groups: a new light group, L1 and L3 put in it; selecting it shows its online room only.
  await page.getByTestId('group-add').click()
  await page.getByPlaceholder('请输入分组名称').fill('包间区')
  await page.getByRole('button', { name: '确定' }).click()
  await expect(message(page, '分组创建成功')).toBeVisible()
  for (const no of ['L1', 'L3']) {
    await card(page, no).click({ button: 'right' })
    await page.getByTestId('room-menu').getByLabel('包间区').check()
    await expect(page.locator('[data-test=group-tab]:not([data-group=""])')).toContainText(no === 'L1' ? '1' : '2')
    await page.mouse.click(5, 5)
  }
  await page.locator('[data-test=group-tab]:not([data-group=""])').click()
  await expect(page.locator('[data-test=light-room]')).toHaveCount(1)
  await expect(card(page, 'L1')).toBeVisible()
  await page.locator('[data-test=group-tab][data-group=""]').click()

  // Dragging L3 onto L1 stores the order and shows it.
  await card(page, 'L3').dragTo(card(page, 'L1'))
  await expect(message(page, '排序已保存')).toBeVisible()
  await expect
    .poll(() => page.locator('[data-test=light-room]').evaluateAll((els) => els.map((e) => e.getAttribute('data-room-no'))))
    .toEqual(['L3', 'L1', 'L2'])
  expect(await bridgeCall(page, 'GetRoomOrderByType', 'light')).toEqual(['L3', 'L1', 'L2'])
})

test('light groups made before the first visit show at once; their menu needs no engineering mode, the "+" tab does', async ({ page }) => {
  await login(page)
  expect(await bridgeCall(page, 'CreateRoomGroup', { name: '二楼', type: 'light' })).toMatchObject({ success: true })
  await goRoute(page, '/light', 'lights-page')
  const tab = page.getByTestId('group-tab').filter({ hasText: '二楼' })
  await expect(tab).toBeVisible()
  expect((await storeState(page, 'preferences')).engineeringMode).toBe(false)
  await expect(page.getByTestId('group-add')).toHaveCount(0)

  await tab.click({ button: 'right' })
  await page.getByTestId('group-menu').getByText('重命名').click()
  const name = page.getByPlaceholder('请输入新名称')
  await expect(name).toHaveValue('二楼')
  await name.fill('二楼包间')
  await name.press('Enter')
  await expect(message(page, '分组已重命名')).toBeVisible()
  await expect(page.getByTestId('group-tab').filter({ hasText: '二楼包间' })).toBeVisible()

  await patchStore(page, 'preferences', { engineeringMode: true })
  await expect(page.getByTestId('group-add')).toBeVisible()
})

test('the binding dialog stays open on a click beside it, and "显示全名" names the computers on the cards too', async ({ page }) => {
  await openLights(page)
  await patchStore(page, 'preferences', { engineeringMode: true })
  const machines = card(page, 'L1').getByTestId('machines')
  await expect(machines).toContainText('1')
  await expect(machines).not.toContainText('PC-001')

  await machines.dblclick()
  const dialog = page.locator('.el-dialog', { hasText: '绑定计算机到房间 L1' })
  await expect(dialog).toBeVisible()
  const inside = (await dialog.boundingBox())!
  await page.mouse.click(inside.x / 2, inside.y + inside.height / 2)
  // The click is handled when it returns; a dialog that closes on it is marked closing from the
  // next frame on, while its fade still shows it.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)))
  await expect(page.locator('.el-overlay-dialog', { has: dialog })).not.toHaveClass(/is-closing/)
  await expect(dialog).toBeVisible()

  await dialog.getByTestId('binding-label-toggle').click()
  await expect(dialog.getByTestId('binding-bound')).toContainText('PC-001')
  await dialog.getByRole('button', { name: '取消' }).click()
  await expect(dialog).toBeHidden()
  await expect(machines).toContainText('PC-001')
  await expect(machines).toContainText('PC-002')

  await machines.dblclick()
  await expect(dialog.getByTestId('binding-label-toggle')).toHaveText('显示机号')
  await dialog.getByTestId('binding-label-toggle').click()
  await dialog.getByRole('button', { name: '取消' }).click()
  await expect(machines).not.toContainText('PC-001')
})

test('rooms named without numbers: device names as the rule says, and a one-click configuration that speaks of light devices', async ({ page, cafe }) => {
  await openLights(page)
  await demoCloud(cafe, '/demo/push', {
    type: 'light_rooms',
    data: [
      { id: 1, roomNo: 'L1', roomName: '包间灯光', machines: [], devices: [{ entity_id: 'switch.l1_main', device_name: '  包间 主灯', state: 'on' }], isOnline: true },
      { id: 2, roomNo: 'L2', roomName: '大厅 灯光', machines: [], devices: [], isOnline: true },
    ],
  })
  await expect(page.getByTestId('light-room')).toHaveCount(2)
  const deviceName = (roomNo: string) => card(page, roomNo).getByTestId('device-name').evaluate((el: Element) => el.textContent)
  // A name that starts with a blank has an empty first word: the whole name is shown.
  expect(await deviceName('L1')).toBe('  包间 主灯')
  expect(await deviceName('L2')).toBe('大厅')

  await patchStore(page, 'preferences', { engineeringMode: true })
  await card(page, 'L1').getByTestId('machines').dblclick()
  const dialog = page.locator('.el-dialog', { hasText: '绑定计算机到房间 L1' })
  await dialog.getByRole('button', { name: '一键配置' }).click()
  const box = page.locator('.el-message-box', { hasText: '一键配置' })
  await expect(box).toContainText('根据灯光设备名称中的数字范围，自动绑定对应机号的计算机')
  await expect(box).toContainText('例如：')
  await expect(box).toContainText('1-10 灯光')
  await expect(box).toContainText('14_15_16')
  await expect(box).toContainText('请确保已导入机器列表，并且灯光设备名称包含数字范围')
  await expect(box).not.toContainText('空调')
  await box.getByRole('button', { name: '开始配置' }).click()

  const warning = page.locator('.el-message--warning .toast-lines')
  await expect(warning).toBeVisible()
  expect(await warning.locator(':scope > div').allInnerTexts()).toEqual(['没有匹配到任何机器', '请检查灯光设备名称是否包含数字范围'])
  await expect(dialog).toBeHidden()
})
