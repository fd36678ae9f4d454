import type { Page } from '@playwright/test'
import { test, expect, login } from './fixtures'

// The frameless window's own buttons and drag strip, on the login page and in the main frame.
test.use({ viewport: { width: 1200, height: 800 } })

// What the element under a point says to the shell: 'drag', 'no-drag' or nothing.
function dragAt(page: Page, x: number, y: number): Promise<string> {
  return page.evaluate(
    ([px, py]) => {
      const el = document.elementFromPoint(px, py)
      return el ? getComputedStyle(el).getPropertyValue('--velquon-drag').trim() : 'nothing'
    },
    [x, y],
  )
}

function colours(page: Page, testId: string): Promise<{ background: string; color: string }> {
  return page.getByTestId(testId).evaluate((el) => {
    const s = getComputedStyle(el)
    return { background: s.backgroundColor, color: s.color }
  })
}

const RED = 'rgb(239, 68, 68)'
const WHITE = 'rgb(255, 255, 255)'

const VIEWS = [
  { name: 'login page', open: async (_page: Page) => {} },
  { name: 'main frame', open: (page: Page) => login(page) },
]

for (const view of VIEWS) {
  test(`${view.name}: close turns red with white on hover, minimise only tints`, async ({ page }) => {
    await view.open(page)
    await page.getByTestId('window-close').hover()
    expect(await colours(page, 'window-close')).toEqual({ background: RED, color: WHITE })
    await page.getByTestId('window-minimise').hover()
    const minimise = await colours(page, 'window-minimise')
    expect(minimise.background).not.toBe(RED)
    expect(minimise.background).not.toBe('rgba(0, 0, 0, 0)')
    expect(await colours(page, 'window-close')).not.toEqual({ background: RED, color: WHITE })
  })
}

test('the main frame drags by the whole top strip, above the sidebar too, and nowhere below it', async ({ page }) => {
  await login(page)
  const close = await page.getByTestId('window-close').boundingBox()
  const points: Array<[string, number, number, string]> = [
    ['above the sidebar', 10, 8, 'drag'],
    ['above the sidebar, at its right edge', 78, 28, 'drag'],
    ['above the content', 600, 16, 'drag'],
    ['on the sidebar under the strip', 40, 60, ''],
    ['on the content under the strip', 600, 60, ''],
    ['on the close button', close!.x + close!.width / 2, close!.y + close!.height / 2, 'no-drag'],
  ]
  for (const [where, x, y, want] of points) expect(await dragAt(page, x, y), where).toBe(want)
})

test('the login page drags everywhere but on its card and its buttons', async ({ page }) => {
  const card = (await page.getByTestId('login-card').boundingBox())!
  const close = (await page.getByTestId('window-close').boundingBox())!
  const points: Array<[string, number, number, string]> = [
    ['top left corner', 10, 8, 'drag'],
    ['beside the card', card.x - 20, card.y + card.height / 2, 'drag'],
    ['on the card', card.x + 20, card.y + 20, 'no-drag'],
    ['on the close button', close.x + close.width / 2, close.y + close.height / 2, 'no-drag'],
  ]
  for (const [where, x, y, want] of points) expect(await dragAt(page, x, y), where).toBe(want)
})
