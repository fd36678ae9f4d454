// Names the page saves are trimmed and held to their lengths, and the program holds them there
// too, whoever calls it.
import type { Locator, Page } from '@playwright/test'
import { test, expect, login, storeState } from './fixtures'
import { bridgeCall } from './pageTools'

function field(scope: Page | Locator, id: string): Locator {
  return scope.locator(`input[data-test="${id}"], [data-test="${id}"] input`)
}

const toast = (page: Page, text: string) => page.locator('.el-message').filter({ hasText: text })

test('an account name of blanks is no name, and the names go in trimmed and bounded', async ({ page, bridgeCalls }) => {
  await login(page)
  await expect.poll(async () => (await storeState(page, 'room'))?.config?.supportContacts?.length ?? 0).toBeGreaterThan(0)
  await page.getByRole('link', { name: '设置' }).click()
  await page.getByTestId('settings-tab-3').click()
  await page.getByTestId('add-account').click()
  const add = page.getByTestId('add-account-dialog')

  await field(add, 'add-username').fill('   ')
  await field(add, 'add-password').fill('front-pass')
  await add.getByTestId('add-create').click()
  await expect(add).toContainText('请输入用户名')
  expect(bridgeCalls().map((c) => c.method)).not.toContain('CreateSubControlAccount')

  await field(add, 'add-username').fill('  front  ')
  await field(add, 'add-display-name').fill('前'.repeat(1000))
  // The field holds no more than the name may have.
  await expect(field(add, 'add-display-name')).toHaveValue('前'.repeat(32))
  await add.getByTestId('add-create').click()
  await expect(toast(page, '账户创建成功')).toBeVisible()
  const accounts = await bridgeCall(page, 'ListSubControlAccounts')
  expect(accounts.map((a: { username: string; displayName: string }) => [a.username, a.displayName])).toEqual([['front', '前'.repeat(32)]])
})

test('the program refuses names past their length from any caller and trims the rest', async ({ page, backendFrames }) => {
  await login(page)
  const long = '长'.repeat(1000)
  for (const [method, args, error] of [
    ['UpdateRoomNo', [{ oldRoomNo: '101', newRoomNo: long }], '房间号最多20个字符'],
    ['UpdateLightRoomNo', ['L1', long], '房间号最多20个字符'],
    ['CreateRoomGroup', [{ name: long, type: 'ac' }], '分组名称最多20个字符'],
    ['CreateSubControlAccount', [{ username: 'desk', password: 'desk-pass', displayName: long }], '显示名称最多32个字符'],
    ['SaveLightSettings', [{ switchNames: { col1: { single: long } } }], '开关名称最多10个字符'],
    ['SaveBasicSettings', [{ clientDisplayText: long }], '客户端显示文字最多20个字符'],
  ] as const) {
    expect(await bridgeCall(page, method, ...args), method).toEqual({ success: false, error })
  }
  expect(await bridgeCall(page, 'CreateSubControlAccount', { username: '   ', password: 'desk-pass' })).toEqual({
    success: false,
    error: '用户名不能为空',
  })
  expect(await bridgeCall(page, 'CreateRoomGroup', { name: '  大厅  ', type: 'ac' })).toEqual({ success: true })
  expect((await bridgeCall(page, 'GetRoomGroupsByType', 'ac')).map((g: { name: string }) => g.name)).toEqual(['大厅'])
  // Nothing of the refused names reached the backend.
  expect(JSON.stringify(backendFrames().map((f) => f.message))).not.toContain('长长长')
})
