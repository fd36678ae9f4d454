export type ThemeValue = 'default' | 'dark' | 'green' | 'purple' | 'orange' | 'gradient'

export interface Theme {
  value: ThemeValue
  label: string
  // null: the animated gradient paints the background.
  background: string | null
  sidebar: string
  primary: string
}

export const THEMES: readonly Theme[] = [
  { value: 'default', label: '默认', background: '#f1f5f9', sidebar: '#1e293b', primary: '#3b82f6' },
  { value: 'dark', label: '深色', background: '#0f172a', sidebar: '#020617', primary: '#3b82f6' },
  { value: 'green', label: '绿色', background: '#f0fdf4', sidebar: '#14532d', primary: '#22c55e' },
  { value: 'purple', label: '紫色', background: '#faf5ff', sidebar: '#3b0764', primary: '#a855f7' },
  { value: 'orange', label: '橙色', background: '#fff7ed', sidebar: '#7c2d12', primary: '#f97316' },
  { value: 'gradient', label: '渐变', background: null, sidebar: '#1e293b', primary: '#3b82f6' },
]

export const DARK_THEME_CLASS = 'dark-theme'

export function findTheme(value: string): Theme | undefined {
  return THEMES.find((t) => t.value === value)
}

export interface ThemeStyle {
  vars: Record<string, string>
  dark: boolean
  animated: boolean
}

const LIGHT_SURFACES = { '--text-color': '#1e293b', '--card-bg': '#ffffff', '--border-color': '#e2e8f0' }
const DARK_SURFACES = { '--text-color': '#e2e8f0', '--card-bg': '#1e293b', '--border-color': '#334155' }

// The variables a theme sets; an unknown value falls back to the default theme.
export function themeStyle(value: string): ThemeStyle {
  const t = findTheme(value) ?? THEMES[0]
  const dark = t.value === 'dark'
  const vars: Record<string, string> = {
    '--sidebar-bg': t.sidebar,
    '--primary-color': t.primary,
    ...(dark ? DARK_SURFACES : LIGHT_SURFACES),
  }
  if (t.background !== null) vars['--app-bg'] = t.background
  return { vars, dark, animated: t.background === null }
}

export const GRADIENT_STEP_DEGREES = 0.2

export function nextHue(hue: number): number {
  return (hue + GRADIENT_STEP_DEGREES) % 360
}

export function gradientBackground(hue: number): string {
  const h = (d: number) => (hue + d) % 360
  return `linear-gradient(135deg, hsl(${h(0)}, 70%, 95%) 0%, hsl(${h(60)}, 70%, 92%) 50%, hsl(${h(120)}, 70%, 95%) 100%)`
}
