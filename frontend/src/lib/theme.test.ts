import { describe, expect, it } from 'vitest'
import { contrast, hslToRgb, luminance, mix, parseHex } from './contrast'
import { GRADIENT_DARKEST, THEMES, findTheme, gradientBackground, nextHue, themeBackgrounds, themeStyle, themeSwatch } from './theme'

describe('themeStyle', () => {
  it.each([
    ['default', '#f1f5f9', '#1e293b', '#3b82f6', false],
    ['dark', '#0f172a', '#020617', '#3b82f6', true],
    ['green', '#f0fdf4', '#14532d', '#22c55e', false],
    ['purple', '#faf5ff', '#3b0764', '#a855f7', false],
    ['orange', '#fff7ed', '#7c2d12', '#f97316', false],
    ['no-such-theme', '#f1f5f9', '#1e293b', '#3b82f6', false],
  ])('%s', (value, bg, sidebar, primary, dark) => {
    const s = themeStyle(value)
    expect(s.vars['--app-bg']).toBe(bg)
    expect(s.vars['--sidebar-bg']).toBe(sidebar)
    expect(s.vars['--primary-color']).toBe(primary)
    expect(s.dark).toBe(dark)
    expect(s.vars['--card-bg']).toBe(dark ? '#1e293b' : '#ffffff')
    expect(s.vars['--text-color']).toBe(dark ? '#e2e8f0' : '#1e293b')
    expect(s.vars['--border-color']).toBe(dark ? '#334155' : '#e2e8f0')
    expect(s.animated).toBe(false)
  })

  it('the gradient animates and leaves the background to the animation', () => {
    const s = themeStyle('gradient')
    expect(s.animated).toBe(true)
    expect(s.vars['--app-bg']).toBeUndefined()
    expect(s.vars['--sidebar-bg']).toBe('#1e293b')
  })

  it('the hue wraps at 360 and so do the gradient stops', () => {
    expect(nextHue(359.9)).toBeCloseTo(0.1)
    expect(gradientBackground(300)).toBe(
      'linear-gradient(135deg, hsl(300, 70%, 95%) 0%, hsl(0, 70%, 92%) 50%, hsl(60, 70%, 95%) 100%)',
    )
  })
})

describe('readable colours', () => {
  const colour = (vars: Record<string, string>, name: string) => parseHex(vars[name])
  // What theme.css writes on fills of these colours: white in light themes, the dark navy in dark.
  const onFill = (dark: boolean) => parseHex(dark ? '#0f172a' : '#ffffff')
  const TEXT_COLOURS = ['--el-color-primary', '--el-color-success', '--el-color-warning', '--el-color-danger', '--el-color-info']

  it.each(THEMES.map((t) => [t.value]))('%s: state colours read on every surface, on their tint, and carry text as fills', (value) => {
    const { vars, dark } = themeStyle(value)
    const card = parseHex(vars['--card-bg'])
    for (const name of TEXT_COLOURS) {
      const c = colour(vars, name)
      for (const bg of [...themeBackgrounds(value), mix(c, card, 0.1)]) expect(contrast(c, bg), name).toBeGreaterThanOrEqual(4.5)
      expect(contrast(onFill(dark), c), `text on ${name}`).toBeGreaterThanOrEqual(4.5)
    }
  })

  it.each(THEMES.map((t) => [t.value]))('%s: the sidebar texts read on the sidebar', (value) => {
    const { vars } = themeStyle(value)
    for (const name of ['--vq-sidebar-text', '--vq-sidebar-text-strong', '--vq-sidebar-accent']) {
      expect(contrast(colour(vars, name), parseHex(vars['--sidebar-bg'])), name).toBeGreaterThanOrEqual(4.5)
    }
  })

  it('a theme colour that reads stays as it is; one that does not moves away from its surface', () => {
    expect(themeStyle('dark').vars['--vq-sidebar-accent']).toBe('#3b82f6')
    // Purple reads neither on white (3.96:1) nor on its dark sidebar.
    const purple = themeStyle('purple').vars
    const base = luminance(parseHex('#a855f7'))
    expect(luminance(parseHex(purple['--el-color-primary']))).toBeLessThan(base)
    expect(luminance(parseHex(purple['--vq-sidebar-accent']))).toBeGreaterThan(base)
  })

  it('the darkest gradient stop is the darkest the animation shows at any hue', () => {
    for (let hue = 0; hue < 360; hue += 0.7) {
      for (const m of gradientBackground(hue).matchAll(/hsl\(([\d.]+), 70%, (\d+)%\)/g)) {
        const stop = hslToRgb(Number(m[1]), 70, Number(m[2]))
        expect(luminance(stop)).toBeGreaterThanOrEqual(luminance(GRADIENT_DARKEST) - 1e-9)
      }
    }
  })
})

describe('themeSwatch', () => {
  it.each([
    ['green', '#22c55e'],
    ['gradient', 'linear-gradient(135deg, #fce7f3 0%, #dbeafe 50%, #dcfce7 100%)'],
  ])('%s shows %s', (value, swatch) => {
    expect(themeSwatch(findTheme(value)!)).toBe(swatch)
  })
})
