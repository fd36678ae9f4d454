import { test, expect, login, storeState, ACCOUNT } from './fixtures'

const LOGIN_CALLS = ['BackendLogin', 'ConnectWithToken', 'SaveLoginCredentials']

test('login calls the program in order and keeps only the user record, never the token, in storage', async ({ page, bridgeCalls }) => {
  await login(page)
  // The page's frames reach the test by their own way, so the last may come after the main frame.
  await expect.poll(() => bridgeCalls().map((c) => c.method).filter((m) => LOGIN_CALLS.includes(m))).toEqual(LOGIN_CALLS)
  const methods = bridgeCalls().map((c) => c.method)
  // The login page's fill-in came first.
  expect(methods.indexOf('GetLoginCredentials')).toBeLessThan(methods.indexOf('BackendLogin'))
  const login0 = bridgeCalls().find((c) => c.method === 'BackendLogin')!
  expect(login0.args).toEqual([{ username: ACCOUNT.username, password: ACCOUNT.password }])
  const connect = bridgeCalls().find((c) => c.method === 'ConnectWithToken')!
  expect(connect.args).toEqual([
    {
      token: 'token-cafe01-7f3a',
      userInfo: { id: 1001, username: 'cafe01', nickname: '星际网咖', mobile: '13900000000', avatar: '' },
    },
  ])
  // Not remembered: the password is not stored.
  expect(bridgeCalls().find((c) => c.method === 'SaveLoginCredentials')!.args).toEqual([
    { username: 'cafe01', password: '', rememberPassword: false },
  ])

  const stored = await page.evaluate(() => ({ ...localStorage }))
  expect(stored.isLoggedIn).toBe('true')
  expect(JSON.parse(stored.user)).toEqual({ id: 1001, username: 'cafe01', nickname: '星际网咖', mobile: '13900000000', avatar: '' })
  expect(JSON.stringify(stored)).not.toContain('token-cafe01-7f3a')

  await page.reload()
  await expect(page).toHaveURL(/#\/login$/)
  const after = await page.evaluate(() => ({ ...localStorage }))
  expect(after.isLoggedIn).toBeUndefined()
  expect(after.user).toBeUndefined()
  expect((await storeState(page, 'auth')).isLoggedIn).toBe(false)
})

test('an empty user name or password warns and calls nothing', async ({ page, bridgeCalls }) => {
  for (const [username, password] of [['cafe01', ''], ['', 'x']]) {
    await page.getByPlaceholder('管理员账号').fill(username)
    await page.getByPlaceholder('访问密码').fill(password)
    await page.getByRole('button', { name: '安全登录' }).click()
    await expect(page.locator('.el-message').filter({ hasText: '请输入用户名和密码' }).first()).toBeVisible()
  }
  await expect(page).toHaveURL(/#\/login$/)
  expect(bridgeCalls().filter((c) => c.method === 'BackendLogin')).toHaveLength(0)
})

const FAILURES = [
  { name: 'wrong password', username: 'cafe01', password: 'wrong', text: '账号或密码错误', testhostArgs: [] as string[], calls: 1 },
  // Nothing listens on port 1.
  { name: 'backend unreachable', username: 'cafe01', password: 'cafe01-pass', text: '网络连接失败，请检查后端服务', testhostArgs: ['--backend-http', '127.0.0.1:1'], calls: 1 },
]

for (const f of FAILURES) {
  test.describe(() => {
    test.use({ cafeOptions: { backendArgs: [], testhostArgs: f.testhostArgs } })
    test(`login failure: ${f.name}`, async ({ page, bridgeCalls }) => {
      await page.getByPlaceholder('管理员账号').fill(f.username)
      await page.getByPlaceholder('访问密码').fill(f.password)
      await page.getByPlaceholder('访问密码').press('Enter')
      await expect(page.locator('.el-message').filter({ hasText: f.text })).toBeVisible()
      await expect(page).toHaveURL(/#\/login$/)
      // The button is released again.
      await expect(page.getByTestId('login')).toBeEnabled()
      await expect(page.getByTestId('login')).not.toHaveClass(/is-loading/)
      await expect.poll(() => bridgeCalls().filter((c) => c.method === 'BackendLogin').length).toBe(f.calls)
      expect(bridgeCalls().filter((c) => c.method === 'ConnectWithToken')).toHaveLength(0)
    })
  })
}

test('remembered credentials fill the form at the next visit', async ({ page }) => {
  await page.getByPlaceholder('管理员账号').fill(ACCOUNT.username)
  await page.getByPlaceholder('访问密码').fill(ACCOUNT.password)
  await page.getByTestId('remember').click()
  await page.getByRole('button', { name: '安全登录' }).click()
  await expect(page).toHaveURL(/#\/$/)

  await page.reload()
  await expect(page).toHaveURL(/#\/login$/)
  await expect(page.getByPlaceholder('管理员账号')).toHaveValue(ACCOUNT.username)
  await expect(page.getByPlaceholder('访问密码')).toHaveValue(ACCOUNT.password)
  await expect(page.getByTestId('remember').locator('input')).toBeChecked()
})

test('the login page closes the program at once, the main frame asks first', async ({ page, bridgeCalls }) => {
  await login(page)
  await page.getByTestId('window-close').click()
  const box = page.locator('.el-message-box')
  await expect(box).toContainText('退出确认')
  await expect(box).toContainText('确定要退出程序吗？')
  await box.getByRole('button', { name: '取消' }).click()
  await expect(box).toBeHidden()
  expect(bridgeCalls().some((c) => c.method === 'ForceQuit')).toBe(false)

  await page.getByTestId('user-menu').click()
  await page.getByTestId('menu-logout').click()
  await expect(page).toHaveURL(/#\/login$/)
  await expect.poll(() => bridgeCalls().some((c) => c.method === 'BackendLogout')).toBe(true)
  await page.getByTestId('window-close').click()
  await expect.poll(() => bridgeCalls().filter((c) => c.method === 'ForceQuit').length).toBe(1)
})
