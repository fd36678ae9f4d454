import { test, expect, login, storeState } from './fixtures'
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

test('a switch click sends its light_control; the same room is held back for a second, another room is not', async ({ page, backendFrames }) => {
  await openLights(page)
  const from = await settleLightAutomation(page, backendFrames)
  await page.clock.setFixedTime(new Date('2026-03-01T10:00:00'))
  await expect(sw(page, 'switch.l2_left')).toHaveAttribute('data-state', 'off')
  await sw(page, 'switch.l2_left').click()
  await expect(message(page, '包间102灯光 照明 已开启')).toBeVisible()
  await expect(sw(page, 'switch.l2_left')).toHaveAttribute('data-state', 'on')
  await expect.poll(() => lightCommandsSince(backendFrames, from)).toEqual([lightControl('switch.l2_left', 'turn_on')])

  await sw(page, 'switch.l2_right').click()
  await expect(message(page, '操作过于频繁，请稍后')).toBeVisible()
  await sw(page, 'switch.l1_main').click()
  await expect(message(page, '包间101灯光 灯光 已关闭')).toBeVisible()

  await page.clock.setFixedTime(new Date('2026-03-01T10:00:01'))
  await sw(page, 'switch.l2_right').click()
  await expect(message(page, '包间102灯光 门牌 已关闭')).toBeVisible()
  await expect
    .poll(() => lightCommandsSince(backendFrames, from))
    .toEqual([
      lightControl('switch.l2_left', 'turn_on'),
      lightControl('switch.l1_main', 'turn_off'),
      lightControl('switch.l2_right', 'turn_off'),
    ])
  await expect(sw(page, 'switch.l2_right')).toHaveAttribute('data-state', 'off')
})

test('全关 switches off, one after another, the lit switches of the online rooms and counts them', async ({ page, backendFrames }) => {
  await openLights(page)
  const from = await settleLightAutomation(page, backendFrames)
  await page.getByTestId('all-off').click()
  await expect(message(page, '已全部关闭 (关闭2个开关)')).toBeVisible()
  expect(lightCommandsSince(backendFrames, from)).toEqual([
    lightControl('switch.l1_main', 'turn_off'),
    lightControl('switch.l2_right', 'turn_off'),
  ])
})

test('全开 switches on what is not on in the online rooms', async ({ page, backendFrames }) => {
  await openLights(page)
  const from = await settleLightAutomation(page, backendFrames)
  await page.getByTestId('all-on').click()
  await expect(message(page, '已全部开启 (开启1个开关)')).toBeVisible()
  expect(lightCommandsSince(backendFrames, from)).toEqual([lightControl('switch.l2_left', 'turn_on')])
})

test('with the link down every switching shows its failure and nothing changes', async ({ page, cafe, backendFrames }) => {
  await openLights(page)
  const from = await settleLightAutomation(page, backendFrames)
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

  await expect(sw(page, 'switch.l2_left')).toHaveAttribute('data-state', 'off')
  await expect(sw(page, 'switch.l2_right')).toHaveAttribute('data-state', 'on')
  await expect(sw(page, 'switch.l1_main')).toHaveAttribute('data-state', 'on')
  await expect(card(page, 'L2').getByTestId('room-status')).toHaveText('1/2 开启')
  expect(lightCommandsSince(backendFrames, from)).toEqual([])
})

test('a room log lists what was done in the room', async ({ page }) => {
  await openLights(page)
  await sw(page, 'switch.l2_left').click()
  await expect(message(page, '已开启')).toBeVisible()
  await card(page, 'L2').getByTestId('room-log').click()
  const dialog = page.getByRole('dialog', { name: 'L2 操作日志' })
  // Newest first; the light automation may have written its own entry before.
  await expect(dialog.getByTestId('room-log-entry').first()).toContainText('中控端')
  await expect(dialog.getByTestId('room-log-entry').first()).toContainText('照明灯开启')
  await dialog.getByRole('button', { name: 'Close' }).click()

  await card(page, 'L1').getByTestId('room-log').click()
  await expect(page.getByRole('dialog', { name: 'L1 操作日志' })).toContainText('暂无操作记录')
})

test('engineering mode: binding computers with an import, groups, and a dragged order that stays', async ({ page, cafe }) => {
  await openLights(page)
  await patchStore(page, 'room', { engineeringMode: true })

  // Binding: import two computers, bind one of them to L3 next to the two it has.
  await card(page, 'L3').getByTestId('machines').dblclick()
  const dialog = page.getByRole('dialog', { name: '绑定计算机到房间 L3' })
  await expect(dialog.getByTestId('binding-chosen').getByTestId('binding-item')).toHaveCount(2)
  await dialog.getByTestId('binding-file').setInputFiles({
    name: 'pcs.txt',
    mimeType: 'text/plain',
    buffer: Buffer.from('PC-050----127.0.0.150\n\n----x\nPC-051'),
  })
  await expect(message(page, '成功导入 2 台计算机')).toBeVisible()
  await dialog.locator('[data-test=binding-available] [data-name="PC-050"]').click()
  await dialog.getByTestId('binding-add').click()
  await dialog.getByTestId('binding-save').click()
  await expect(message(page, '已绑定 3 台计算机到房间 L3')).toBeVisible()
  await expect(dialog).toBeHidden()
  expect((await bridgeCall(page, 'GetLightComputerNameBindings'))['PC-050']).toBe('L3')
  await expect(card(page, 'L3').getByTestId('machines')).toContainText('50')

  // A save while the link is down is kept here and says it did not reach the server.
  await cafe.stopBackend()
  await card(page, 'L3').getByTestId('bind-computers').click()
  await dialog.locator('[data-test=binding-chosen] [data-name="PC-050"]').click()
  await dialog.getByTestId('binding-remove').click()
  await dialog.getByTestId('binding-save').click()
  await expect(message(page, '已绑定 2 台计算机到房间 L3')).toBeVisible()
  await expect(message(page, '未同步到服务器')).toBeVisible()
  expect((await bridgeCall(page, 'GetLightComputerNameBindings'))['PC-050']).toBeUndefined()

  // Groups: a new light group, L1 and L3 put in it; selecting it shows its online room only.
  await page.getByTestId('group-tab-add').click()
  await page.getByPlaceholder('请输入分组名称').fill('包间区')
  await page.getByRole('button', { name: '确定' }).click()
  await expect(message(page, '分组创建成功')).toBeVisible()
  for (const no of ['L1', 'L3']) {
    await card(page, no).click({ button: 'right' })
    await page.getByTestId('room-menu').getByLabel('包间区').check()
    await expect(page.getByTestId('group-tab')).toContainText(no === 'L1' ? '1' : '2')
    await page.mouse.click(5, 5)
  }
  await page.getByTestId('group-tab').click()
  await expect(page.locator('[data-test=light-room]')).toHaveCount(1)
  await expect(card(page, 'L1')).toBeVisible()
  await page.getByTestId('group-tab-all').click()

  // Dragging L3 onto L1 stores the order and shows it.
  await card(page, 'L3').dragTo(card(page, 'L1'))
  await expect(message(page, '排序已保存')).toBeVisible()
  const order = await page.locator('[data-test=light-room]').evaluateAll((els) => els.map((e) => e.getAttribute('data-room-no')))
  expect(order).toEqual(['L3', 'L1', 'L2'])
  expect(await bridgeCall(page, 'GetRoomOrderByType', 'light')).toEqual(['L3', 'L1', 'L2'])
})
