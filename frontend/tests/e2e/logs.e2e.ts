import { test, expect, login } from './fixtures'
import { argsOf, bridgeCall, goRoute, recordBridgeCalls, settleLightAutomation } from './pageTools'

// The bridge socket is watched from the page's first load on.
test.use({ autoOpen: false })
test.setTimeout(60_000)

const rows = (page: any) => page.getByTestId('log-row')
const message = (page: any, text: string | RegExp) => page.locator('.el-message', { hasText: text })

// Three stored entries from three operators, newest last: 201 by 中控端, 102, 101. The page
// shows them as they are pushed (in any order: each push has its own task); once all three are
// there, nothing more is on its way.
async function seedLogs(page: any): Promise<void> {
  for (const [roomNo, action, value, operator] of [
    ['201', 'temp', 26, '中控端'],
    ['102', 'power', 'off', '副中控(前台)'],
    ['101', 'power', 'on', '遥控1号'],
  ]) {
    const r = await bridgeCall(page, 'ControlRoom', { roomNo, action, value, operator })
    expect(r.code).toBe(0)
  }
  await expect(rows(page)).toHaveCount(3)
}

// Logs in with the logs page open, lets the light automation write its entries and empties the
// log behind the page's back, so the page holds just what the automation pushed.
async function openQuietLog(page: any, openPage: (r: string) => Promise<void>, backendFrames: any, testhostLog: () => string): Promise<void> {
  await openPage('/login')
  await login(page)
  await goRoute(page, '/logs', 'logs-page')
  await settleLightAutomation(page, backendFrames, testhostLog)
  await bridgeCall(page, 'ClearOperationLogs')
}

test('the log loads 200 once, takes pushed entries at the top and filters by text and operator together', async ({ page, openPage, backendFrames, testhostLog }) => {
  const calls = recordBridgeCalls(page)
  await openQuietLog(page, openPage, backendFrames, testhostLog)
  expect(argsOf(calls, 'GetOperationLogs')).toEqual([[{ limit: 200 }]])
  await expect(rows(page).first()).toContainText('IP上线')
  await page.getByTestId('logs-refresh').click()
  await expect(page.getByTestId('logs-empty')).toHaveText('暂无操作记录')
  await expect(page.getByTestId('log-count')).toHaveText('0条记录')

  await seedLogs(page)
  await page.getByTestId('logs-refresh').click()
  await expect.poll(() => argsOf(calls, 'GetOperationLogs')).toHaveLength(3)
  await expect(rows(page)).toHaveCount(3)
  await expect(rows(page).first()).toContainText('101')
  await expect(rows(page).first()).toContainText('开机')

  // A light switched on the lights page shows up here at once, without a reload.
  await goRoute(page, '/light', 'lights-page')
  await page.locator('[data-test=light-switch][data-entity-id="switch.l2_right"]').click()
  await expect(message(page, '已关闭')).toBeVisible()
  await goRoute(page, '/logs', 'logs-page')
  await expect(rows(page)).toHaveCount(4)
  const top = rows(page).first()
  await expect(top).toContainText('L2')
  await expect(top).toContainText('中控端')
  await expect(top).toContainText('门牌灯关闭')
  await expect(top.getByTestId('log-device')).toHaveText('灯光')
  await expect(rows(page).nth(1).getByTestId('log-device')).toHaveText('空调')
  expect(argsOf(calls, 'GetOperationLogs')).toHaveLength(3)

  // Operators in first-occurrence order, behind "全部来源".
  await page.getByTestId('log-operator').click()
  await expect(page.locator('.el-select-dropdown__item:visible')).toHaveText(['全部来源', '中控端', '遥控1号', '副中控(前台)'])
  await page.locator('.el-select-dropdown__item:visible', { hasText: '遥控1号' }).click()
  await expect(rows(page)).toHaveCount(1)
  await page.getByPlaceholder('搜索房间号或操作内容').fill('10')
  await expect(rows(page)).toHaveCount(1)
  await expect(page.getByTestId('log-count')).toHaveText('1条记录')
  await page.getByPlaceholder('搜索房间号或操作内容').fill('关机')
  await expect(page.getByTestId('logs-empty')).toHaveText('没有匹配的记录')
  await expect(page.getByTestId('log-count')).toHaveText('0条记录')

  // Clearing the operator leaves the search: 102 was switched off by another operator.
  await page.getByTestId('log-operator').hover()
  await page.getByTestId('log-operator').locator('.el-select__clear').click()
  await expect(rows(page)).toHaveCount(1)
  await expect(rows(page).first()).toContainText('102')
  await page.getByPlaceholder('搜索房间号或操作内容').fill('L')
  await expect(rows(page)).toHaveCount(1)
  await expect(rows(page).first()).toContainText('L2')
})

test('清空 asks first: 取消 keeps the log, 确定 empties it for good', async ({ page, openPage, backendFrames, testhostLog }) => {
  const calls = recordBridgeCalls(page)
  await openQuietLog(page, openPage, backendFrames, testhostLog)
  await page.getByTestId('logs-refresh').click()
  await expect(page.getByTestId('logs-empty')).toHaveText('暂无操作记录')
  await seedLogs(page)

  await page.getByTestId('logs-clear').click()
  const box = page.getByRole('dialog', { name: '确认' })
  await expect(box).toContainText('确定要清空所有日志吗？')
  await box.getByRole('button', { name: '取消' }).click()
  await expect(box).toBeHidden()
  await expect(rows(page)).toHaveCount(3)
  expect(argsOf(calls, 'ClearOperationLogs')).toEqual([])

  await page.getByTestId('logs-clear').click()
  await box.getByRole('button', { name: '确定' }).click()
  await expect(message(page, '已清空')).toBeVisible()
  await expect(page.getByTestId('logs-empty')).toHaveText('暂无操作记录')
  expect(await bridgeCall(page, 'GetOperationLogs', { limit: 200 })).toEqual([])
  await page.getByTestId('logs-refresh').click()
  await expect(page.getByTestId('logs-empty')).toHaveText('暂无操作记录')
})

test('a pushed event that is not an entry makes no row', async ({ page, openPage, backendFrames, testhostLog }) => {
  await openQuietLog(page, openPage, backendFrames, testhostLog)
  await page.getByTestId('logs-refresh').click()
  await expect(page.getByTestId('logs-empty')).toHaveText('暂无操作记录')
  // Delivered as the program's events are, each in a task of its own.
  for (const payload of [[], { roomNo: 5, operator: {} }, '开机', null]) {
    await page.evaluate((p) => (window as unknown as { __velquonEvent: (n: string, d: unknown) => void }).__velquonEvent('oplog-added', p), payload)
  }
  const r = await bridgeCall(page, 'ControlRoom', { roomNo: '201', action: 'temp', value: 26, operator: '中控端' })
  expect(r.code).toBe(0)
  await expect(rows(page).first()).toContainText('201')
  await expect(rows(page)).toHaveCount(1)
  await expect(page.getByTestId('log-count')).toHaveText('1条记录')
})
