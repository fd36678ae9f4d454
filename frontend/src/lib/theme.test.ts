import { describe, expect, it } from 'vitest'
import { contrast, hslToRgb, luminance, mix, parseHex } from './contrast'
import { GRADIENT_DARKEST, THEMES, gradientBackground, nextHue, themeBackgrounds, themeStyle, themeSwatch } from './theme'

describe('themeStyle', () => {
  const HEX = /^#[0-9a-f]{6}$/
  const defaultNames = Object.keys(themeStyle('default').vars).sort()

  it.each(THEMES.map((t) => [t.value]))('%s sets the variables every theme sets, each a colour', (value) => {
    const { vars, animated } = themeStyle(value)
    expect(Object.keys(vars).sort()).toEqual(animated ? defaultNames.filter((n) => n !== '--app-bg') : defaultNames)
    for (const [name, v] of Object.entries(vars)) expect(v, name).toMatch(HEX)
  })

  it.each(THEMES.map((t) => [t.value, t]))('%s passes its own colours through and its text reads on its surfaces', (_v, t) => {
    const { vars, dark, animated } = themeStyle(t.value)
    expect(vars['--sidebar-bg']).toBe(t.sidebar)
    expect(vars['--primary-color']).toBe(t.primary)
    expect(vars['--app-bg']).toBe(t.background ?? undefined)
    expect(dark).toBe(t.value === 'dark')
    expect(animated).toBe(t.background === null)
    const text = parseHex(vars['--text-color'])
    const card = parseHex(vars['--card-bg'])
    for (const bg of themeBackgrounds(t.value)) expect(contrast(text, bg)).toBeGreaterThanOrEqual(4.5)
    // Light text on dark cards in the dark theme, dark text on light cards elsewhere.
    expect(luminance(text) > luminance(card)).toBe(dark)
  })

  it('an unknown theme is the default one', () => {
    expect(themeStyle('no-such-theme')).toEqual(themeStyle('default'))
  })

  it('the gradient animates and leaves the background to the animation', () => {
    const s = themeStyle('gradient')
    expect(s.animated).toBe(true)
    expect(s.vars['--app-bg']).toBeUndefined()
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
  it.each(THEMES.map((t) => [t.value, t]))('%s', (_v, t) => {
    const swatch = themeSwatch(t)
    if (t.background === null) expect(swatch).toMatch(/^linear-gradient\(/)
    else expect(swatch).toBe(t.primary)
  })
})
