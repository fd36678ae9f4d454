import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { useThemeStore } from './theme'

beforeEach(() => {
  setActivePinia(createPinia())
  document.body.className = ''
})

describe('theme store', () => {
  it('dark adds the body class, green removes it, and the choice is stored', () => {
    const theme = useThemeStore()
    theme.setTheme('dark')
    expect(document.body.classList.contains('dark-theme')).toBe(true)
    expect(document.documentElement.style.getPropertyValue('--card-bg')).toBe('#1e293b')
    theme.setTheme('green')
    expect(document.body.classList.contains('dark-theme')).toBe(false)
    expect(document.documentElement.style.getPropertyValue('--app-bg')).toBe('#f0fdf4')
    expect(document.documentElement.style.getPropertyValue('--primary-color')).toBe('#22c55e')
    expect(localStorage.getItem('theme')).toBe('green')
  })

  it('starts from the stored theme', () => {
    localStorage.setItem('theme', 'purple')
    const theme = useThemeStore()
    expect(theme.currentTheme).toBe('purple')
    theme.initTheme()
    expect(document.documentElement.style.getPropertyValue('--sidebar-bg')).toBe('#3b0764')
  })
})
