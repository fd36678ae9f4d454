import { defineStore } from 'pinia'
import { ref } from 'vue'
import { DARK_ROOT_CLASS, DARK_THEME_CLASS, THEMES, gradientBackground, nextHue, themeStyle } from '@/lib/theme'

const STORAGE_KEY = 'theme'

// The gradient's hue starts at 0 when the page loads and keeps its value across theme changes.
let hue = 0
let frame: number | null = null

// The body and the main frame paint themselves with --app-bg.
function paintBackground(value: string): void {
  document.documentElement.style.setProperty('--app-bg', value)
}

function stopGradient(): void {
  if (frame !== null) cancelAnimationFrame(frame)
  frame = null
}

function startGradient(): void {
  const step = () => {
    hue = nextHue(hue)
    paintBackground(gradientBackground(hue))
    frame = requestAnimationFrame(step)
  }
  frame = requestAnimationFrame(step)
}

function applyTheme(value: string): void {
  stopGradient()
  const style = themeStyle(value)
  if (style.animated) startGradient()
  else paintBackground(style.vars['--app-bg'])
  const root = document.documentElement.style
  for (const [name, v] of Object.entries(style.vars)) {
    if (name !== '--app-bg') root.setProperty(name, v)
  }
  document.documentElement.classList.toggle(DARK_ROOT_CLASS, style.dark)
  document.body.classList.toggle(DARK_THEME_CLASS, style.dark)
}

export const useThemeStore = defineStore('theme', () => {
  const currentTheme = ref(localStorage.getItem(STORAGE_KEY) || 'default')

  function setTheme(value: string): void {
    currentTheme.value = value
    localStorage.setItem(STORAGE_KEY, value)
    applyTheme(value)
  }

  function initTheme(): void {
    applyTheme(currentTheme.value)
  }

  return { currentTheme, themes: THEMES, setTheme, initTheme }
})
