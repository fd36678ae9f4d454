import { describe, expect, it } from 'vitest'
import { gradientBackground, nextHue, themeStyle } from './theme'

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
