import type { APIRequestContext, Page } from '@playwright/test'
import { test, expect, login, framesOfType, storeAction, storeState, type Cafe } from './fixtures'

// Each test starts its own cafe and logs in; a busy machine needs more than the default.
test.describe.configure({ timeout: 60_000 })

const card = (page: Page, roomNo: string) => page.locator(`[data-test="room-card"][data-room-no="${roomNo}"]`)
const toastText = (page: Page, text: string) => page.locator('.el-message').filter({ hasText: text })
const controls = (frames: any) => framesOfType(frames, 'control').map((m) => m.data)

// A change made at the unit itself, which the demo cloud reports with a state_update.
async function atTheUnit(request: APIRequestContext, cafe: Cafe, change: Record<string, unknown>): Promise<void> {
  const r = await request.post(`http://127.0.0.1:${cafe.backendHttpPort}/demo/remote`, { data: change })
  expect(r.ok()).toBe(true)
}

async function openDashboard(page: Page): Promise<void> {
  await login(page)
  await expect(page.getByTestId('room-card')).toHaveCount(4)
  await expect.poll(async () => (await storeState(page, 'room')).isBackendConnected).toBe(true)
}

test.describe('room card controls', () => {
  test.use({ autoOpen: false })

  test('power, temperature, fan and mode reach the backend as control frames', async ({ page, openPage, backendFrames }) => {
    await page.clock.install()
    await openPage('/login')
    await openDashboard(page)

    const r102 = card(page, '102')
    await r102.getByTestId('power-switch').click()
    await expect.poll(() => controls(backendFrames())).toEqual([
      { entity_id: 'climate.room_102', action: 'set_hvac_mode', params: { hvac_mode: 'cool', temperature: 24 } },
    ])
    await expect(toastText(page, '控制成功')).toBeVisible()

    const r101 = card(page, '101')
    await expect(r101.getByTestId('temp-figure')).toContainText('24°C')
    await r101.getByTestId('temp-up').click()
    await expect(r101.getByTestId('temp-figure')).toContainText('25°C')
    await page.clock.fastForward(2100)
    await r101.getByTestId('fan-menu').click()
    await page.locator('.el-dropdown-menu__item:visible', { hasText: '高风速' }).click()
    await expect(r101.getByTestId('fan-menu')).toHaveText('风速: 高速')
    await page.clock.fastForward(2100)
    await r101.getByTestId('mode-menu').click()
    await page.locator('.el-dropdown-menu__item:visible', { hasText: '除湿' }).click()
    await expect(r101.getByTestId('temp-figure')).toContainText('除湿')
    await expect(r101.getByTestId('temp-figure')).toContainText('智能除湿')
    await expect(r101.getByTestId('temp-up')).toBeDisabled()
    await expect(r101.getByTestId('temp-down')).toBeDisabled()

    await expect.poll(() => controls(backendFrames()).slice(1)).toEqual([
      { entity_id: 'climate.room_101', action: 'set_temperature', params: { temperature: 25 } },
      { entity_id: 'climate.room_101', action: 'set_fan_mode', params: { fan_mode: 'high' } },
      { entity_id: 'climate.room_101', action: 'set_hvac_mode', params: { hvac_mode: 'dry' } },
    ])

    // Heat is disabled in the cafe's settings: refused, nothing sent, the mode shown before stays.
    await page.clock.fastForward(2100)
    await r101.getByTestId('mode-menu').click()
    await page.locator('.el-dropdown-menu__item:visible', { hasText: '制热' }).click()
    await expect(toastText(page, '不支持制热模式')).toBeVisible()
    await expect(r101.getByTestId('mode-menu')).toHaveText('模式: 除湿')
    expect(controls(backendFrames())).toHaveLength(4)
  })

  test('a room switched on shows its running-hours countdown', async ({ page, openPage }) => {
    await page.clock.install()
    await openPage('/login')
    await openDashboard(page)
    // Room 102 allows 6 hours of running.
    await card(page, '102').getByTestId('power-switch').click()
    const icon = card(page, '102').getByTestId('countdown')
    await expect(icon).toBeVisible()
    await expect(icon).toHaveAttribute('data-text', /^定时关机: 5小时59分钟$/)
    await expect(card(page, '101').getByTestId('countdown')).toHaveCount(0)
  })
})

test('the power switch refuses while the backend link is down', async ({ page, cafe, backendFrames }) => {
  await openDashboard(page)
  await cafe.stopBackend()
  await expect.poll(async () => (await storeState(page, 'room')).isBackendConnected).toBe(false)
  await card(page, '102').getByTestId('power-switch').click()
  await expect(toastText(page, '后端服务未连接，请稍候重试')).toBeVisible()
  await expect(card(page, '102').getByTestId('temp-up')).toBeDisabled()
  expect(controls(backendFrames())).toHaveLength(0)
})

test('a unit changed at its own remote shows on its card', async ({ page, request, cafe }) => {
  await openDashboard(page)
  const r101 = card(page, '101')
  await expect(r101.getByTestId('temp-figure')).toContainText('24°C')
  await atTheUnit(request, cafe, { entity_id: 'climate.room_101', temperature: 20, fan_mode: '高风' })
  await expect(r101.getByTestId('temp-figure')).toContainText('20°C')
  await expect(r101.getByTestId('fan-menu')).toHaveText('风速: 高速')
  await atTheUnit(request, cafe, { entity_id: 'climate.room_101', state: 'off' })
  await expect(r101.getByTestId('power-switch')).not.toHaveClass(/is-checked/)
  await expect(r101.getByTestId('temp-up')).toBeDisabled()
  await expect(page.getByTestId('stat-ac-on')).toContainText('1 / 4')
})

test('all on asks first and commands every online room', async ({ page, backendFrames, request, cafe }) => {
  await openDashboard(page)
  // Room 301's unit drops off the network: it is left out.
  await atTheUnit(request, cafe, { entity_id: 'climate.vip_301', state: 'unavailable' })
  await expect(card(page, '301')).toHaveClass(/offline/)
  await expect(page.getByTestId('stat-offline')).toContainText('1')

  await page.getByTestId('all-on').click()
  const box = page.locator('.el-message-box')
  await expect(box).toContainText('确定要开启所有空调吗？')
  await expect(box.locator('.el-message-box__title')).toHaveText('提示')
  await box.getByRole('button', { name: '取消' }).click()
  await expect(box).toBeHidden()
  expect(controls(backendFrames())).toHaveLength(0)

  await page.getByTestId('all-on').click()
  await box.getByRole('button', { name: '确定' }).click()
  await expect(toastText(page, '已执行全开指令')).toBeVisible()
  await expect.poll(() => controls(backendFrames()).map((d) => d.entity_id).sort()).toHaveLength(3)
  const sent = controls(backendFrames())
  expect(sent.map((d) => d.entity_id)).not.toContain('climate.vip_301')
  expect(sent.every((d) => d.action === 'set_hvac_mode' && d.params.hvac_mode === 'cool')).toBe(true)
  expect(sent.map((d) => d.entity_id).filter((e) => e.startsWith('climate.hall_a'))).toHaveLength(1)

  // Locked operations are refused before any question. The main frame's lock overlay takes real
  // clicks, so the click goes to the button itself to reach the page's own check.
  await storeAction(page, 'preferences', 'toggleOperationLock')
  await page.getByTestId('all-off').dispatchEvent('click')
  await expect(toastText(page, '操作已锁定，请先解锁')).toBeVisible()
  await expect(box).toHaveCount(0)
})

test('table view texts, its controls and the empty list', async ({ page, backendFrames }) => {
  await openDashboard(page)
  await page.getByTestId('view-list').click()
  const table = page.getByTestId('room-table')
  await expect(table).toBeVisible()
  for (const title of ['房间', '设备名称', '机器', '状态', '温度', '模式', '风速', '操作']) {
    await expect(table.locator('th', { hasText: title })).toHaveCount(1)
  }
  const row101 = table.locator('tr', { has: page.locator('[data-room-no="101"]') })
  await expect(row101).toContainText('包间101')
  await expect(row101).not.toContainText('1-2号')
  await expect(row101).toContainText('运行中')
  await expect(row101).toContainText('26°C')
  await expect(row101).toContainText('制冷')
  const row102 = table.locator('tr', { has: page.locator('[data-room-no="102"]') })
  await expect(row102).toContainText('已停止')
  await expect(row102).toContainText('低风')

  await row101.getByTestId('row-temp-down').click()
  await expect.poll(() => controls(backendFrames())).toEqual([
    { entity_id: 'climate.room_101', action: 'set_temperature', params: { temperature: 23 } },
  ])
  await expect(row101).toContainText('23°C')

  // The view is a saved preference.
  await expect.poll(async () => (await storeState(page, 'preferences')).acViewMode).toBe('list')

  await page.getByPlaceholder('搜索房间...').fill('没有这个房间')
  await expect(table).toContainText('暂无房间数据')
})

test.describe(() => {
  test.use({ autoOpen: false })

  test('the table\'s − and + never move a unit set outside the room\'s range the other way', async ({ page, openPage, request, cafe, backendFrames }) => {
    await page.clock.install()
    await openPage('/login')
    await openDashboard(page)
    await page.getByTestId('view-list').click()
    const rowOf = (roomNo: string) => page.getByTestId('room-table').locator('tr', { has: page.locator(`[data-room-no="${roomNo}"]`) })
    // The cafe's client range, 18 to 28, bounds every room.
    const r101 = ((await storeState(page, 'room')).rooms as any[]).find((r) => r.roomNo === '101')
    expect([r101.minTemp, r101.maxTemp]).toEqual([18, 28])

    // The unit is set outside the range at its own remote; the step that would move it back the
    // wrong way is held, the other goes to the bound.
    const cases = [
      { at: 30, held: 'row-temp-up', step: 'row-temp-down', sent: 28 },
      { at: 17, held: 'row-temp-down', step: 'row-temp-up', sent: 18 },
    ]
    const row = rowOf('101')
    const sent: number[] = []
    for (const c of cases) {
      // The store takes one command per room every 2 seconds.
      if (sent.length > 0) await page.clock.fastForward(2100)
      await atTheUnit(request, cafe, { entity_id: 'climate.room_101', temperature: c.at })
      await expect(row.locator('.row-temp')).toHaveText(`${c.at}°C`)
      await expect(row.getByTestId(c.held)).toBeDisabled()
      await row.getByTestId(c.step).click()
      sent.push(c.sent)
      await expect
        .poll(() =>
          controls(backendFrames())
            .filter((d) => d.entity_id === 'climate.room_101')
            .map((d) => (d.action === 'set_temperature' ? d.params.temperature : d.action)),
        )
        .toEqual(sent)
      await expect(row.locator('.row-temp')).toHaveText(`${c.sent}°C`)
    }
  })

  test('reopening the city search right after leaving it keeps it open', async ({ page, openPage }) => {
    await page.clock.install()
    await openPage('/login')
    await openDashboard(page)
    // From here on the page's timers run only when the test says so.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000)
    const input = page.getByTestId('city-search')
    await page.getByTestId('weather-city').dblclick()
    await expect(input).toBeFocused()
    // Leaving the field closes it 200 ms later; it is opened again before that.
    await page.locator('h1', { hasText: '空调控制' }).click()
    await page.clock.runFor(100)
    await page.getByTestId('weather-city').dblclick()
    await expect(input).toBeFocused()
    await page.clock.runFor(500)
    await expect(input).toBeVisible()
    await expect(input).toBeFocused()
  })
})

test('search and the status filters narrow the grid', async ({ page }) => {
  await openDashboard(page)
  const shown = () => page.getByTestId('room-card').evaluateAll((els) => els.map((e) => e.getAttribute('data-room-no')))
  await page.locator('[data-test="room-filter"][data-filter="running"]').click()
  await expect.poll(shown).toEqual(['201', '101'])
  await page.locator('[data-test="room-filter"][data-filter="stopped"]').click()
  await expect.poll(shown).toEqual(['102', '301'])
  await page.locator('[data-test="room-filter"][data-filter="all"]').click()
  await page.getByPlaceholder('搜索房间...').fill('vip')
  await expect.poll(shown).toEqual(['301'])
  await page.getByPlaceholder('搜索房间...').fill('zzz')
  await expect(page.getByTestId('rooms-empty')).toHaveText('暂无房间数据')
})

test('the weather city search switches the city', async ({ page, testhostLog }) => {
  await openDashboard(page)
  const weather = page.getByTestId('weather')
  await expect(page.getByTestId('weather-city')).toHaveText('上海')
  await expect(page.getByTestId('weather-value')).toHaveText('18°C 多云')

  await weather.dblclick()
  const input = page.getByTestId('city-search')
  await expect(input).toBeFocused()
  await expect(input).toHaveAttribute('placeholder', '搜索城市...')
  await input.pressSequentially('杭')
  const proposal = page.getByTestId('city-proposals').locator('.proposal', { hasText: '杭州 (浙江)' })
  await expect(proposal).toBeVisible()
  await proposal.click()
  await expect(toastText(page, '已切换到 杭州 (浙江)')).toBeVisible()
  await expect(input).toHaveCount(0)
  await expect(page.getByTestId('weather-value')).toHaveText('15°C 小雨')
  await expect(page.getByTestId('weather-city')).toHaveText('杭州')
  await expect.poll(testhostLog).toContain('设置天气城市 {"cityCode":"101210101","cityName":"杭州 (浙江)"}')

  // Escape closes the search at once; an empty text clears the proposals.
  await weather.dblclick()
  await input.pressSequentially('广')
  await expect(page.getByTestId('city-proposals')).toContainText('广州')
  await input.fill(' ')
  await input.dispatchEvent('input')
  await expect(page.getByTestId('city-proposals')).toHaveCount(0)
  await input.press('Escape')
  await expect(input).toHaveCount(0)
})

test('the client total is edited on its card and kept by the program', async ({ page }) => {
  await openDashboard(page)
  const stat = page.getByTestId('stat-machines')
  await stat.dblclick()
  const input = page.getByTestId('clients-total-input')
  await input.fill('42')
  await input.press('Enter')
  await expect(stat).toContainText('/ 42')

  await stat.dblclick()
  await input.fill('-3')
  await input.press('Enter')
  await expect(stat).toContainText('/ 42')

  await stat.dblclick()
  await input.fill('7')
  await input.press('Escape')
  await expect(stat).toContainText('/ 42')

  // Leaving the field empty sets 0.
  await stat.dblclick()
  await input.fill('')
  await input.blur()
  await expect(stat).toContainText('/ 0')
  await stat.dblclick()
  await input.fill('42')
  await input.blur()

  await page.reload()
  await openDashboard(page)
  await expect(page.getByTestId('stat-machines')).toContainText('/ 42')
})
