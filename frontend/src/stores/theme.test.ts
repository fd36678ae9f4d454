import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { themeStyle } from '@/lib/theme'
import { useThemeStore } from './theme'

beforeEach(() => {
  setActivePinia(createPinia())
  document.body.className = ''
  document.documentElement.className = ''
})

describe('theme store', () => {
  it('dark adds the body class and Element Plus\'s dark class, green removes both, and the choice is stored', () => {
    const theme = useThemeStore()
    const root = document.documentElement
    theme.setTheme('dark')
    expect(document.body.classList.contains('dark-theme')).toBe(true)
    expect(root.classList.contains('dark')).toBe(true)
    expect(root.style.getPropertyValue('--card-bg')).toBe(themeStyle('dark').vars['--card-bg'])
    expect(root.style.getPropertyValue('--el-color-primary')).toBe(themeStyle('dark').vars['--el-color-primary'])
    theme.setTheme('green')
    expect(document.body.classList.contains('dark-theme')).toBe(false)
    expect(root.classList.contains('dark')).toBe(false)
    expect(root.style.getPropertyValue('--el-color-primary')).toBe(themeStyle('green').vars['--el-color-primary'])
    expect(document.documentElement.style.getPropertyValue('--app-bg')).toBe(themeStyle('green').vars['--app-bg'])
    expect(document.documentElement.style.getPropertyValue('--primary-color')).toBe(themeStyle('green').vars['--primary-color'])
    expect(localStorage.getItem('theme')).toBe('green')
  })

  it('starts from the stored theme', () => {
    localStorage.setItem('theme', 'purple')
    const theme = useThemeStore()
    expect(theme.currentTheme).toBe('purple')
    theme.initTheme()
    expect(document.documentElement.style.getPropertyValue('--sidebar-bg')).toBe(themeStyle('purple').vars['--sidebar-bg'])
  })
})
