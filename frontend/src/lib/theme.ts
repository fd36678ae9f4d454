import { hslToRgb, luminance, mix, parseHex, readableShade, toHex, type Rgb } from './contrast'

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

// The body class of the dark theme; Element Plus's dark variables apply under the html class.
export const DARK_THEME_CLASS = 'dark-theme'
export const DARK_ROOT_CLASS = 'dark'

export function findTheme(value: string): Theme | undefined {
  return THEMES.find((t) => t.value === value)
}

const GRADIENT_SWATCH = 'linear-gradient(135deg, #fce7f3 0%, #dbeafe 50%, #dcfce7 100%)'

// The colour square of a theme in the theme menu.
export function themeSwatch(t: Theme): string {
  return t.value === 'gradient' ? GRADIENT_SWATCH : t.primary
}

export interface ThemeStyle {
  vars: Record<string, string>
  dark: boolean
  animated: boolean
}

const LIGHT_SURFACES = { '--text-color': '#1e293b', '--card-bg': '#ffffff', '--border-color': '#e2e8f0' }
const DARK_SURFACES = { '--text-color': '#e2e8f0', '--card-bg': '#1e293b', '--border-color': '#334155' }

// The state colours before they are made readable on a theme's surfaces.
const STATE_COLOURS = { success: '#22c55e', warning: '#f59e0b', danger: '#ef4444', info: '#64748b' }
// The sidebar's grey texts before they are made readable on a theme's sidebar.
const SIDEBAR_TEXT = '#94a3b8'
const SIDEBAR_TEXT_STRONG = '#cbd5e1'

// Texts need 4.5:1; a little more leaves room for rounding in the browser's colour mixing.
const TEXT_RATIO = 4.6

export const GRADIENT_STEP_DEGREES = 0.2

export function nextHue(hue: number): number {
  return (hue + GRADIENT_STEP_DEGREES) % 360
}

const gradientStops = (hue: number): Array<[number, number]> => [
  [hue % 360, 95],
  [(hue + 60) % 360, 92],
  [(hue + 120) % 360, 95],
]

export function gradientBackground(hue: number): string {
  const [a, b, c] = gradientStops(hue)
  return `linear-gradient(135deg, hsl(${a[0]}, 70%, ${a[1]}%) 0%, hsl(${b[0]}, 70%, ${b[1]}%) 50%, hsl(${c[0]}, 70%, ${c[1]}%) 100%)`
}

// The darkest colour the animated gradient ever shows: texts on it must hold at every hue.
export const GRADIENT_DARKEST: Rgb = (() => {
  let darkest = hslToRgb(0, 70, 92)
  for (let hue = 0; hue < 360; hue += 1) {
    for (const [h, l] of gradientStops(hue)) {
      const c = hslToRgb(h, 70, l)
      if (luminance(c) < luminance(darkest)) darkest = c
    }
  }
  return darkest
})()

// Element Plus's tints mix a state colour into the surface; the lightest tint (9) is the
// background of tags, toasts and hovered menu items that carry the colour as text.
const TINT_9 = 0.1

// The theme's colours that texts sit on.
export function themeBackgrounds(value: string): Rgb[] {
  const t = findTheme(value) ?? THEMES[0]
  const surfaces = t.value === 'dark' ? DARK_SURFACES : LIGHT_SURFACES
  return [parseHex(surfaces['--card-bg']), t.background === null ? GRADIENT_DARKEST : parseHex(t.background)]
}

// The variables a theme sets; an unknown value falls back to the default theme. Colours carrying
// text are shades of the theme's own that stay readable on the theme's surfaces. As fills they
// carry white text in light themes (white is the card), and in the dark theme the page's navy
// (the page background).
export function themeStyle(value: string): ThemeStyle {
  const t = findTheme(value) ?? THEMES[0]
  const dark = t.value === 'dark'
  const surfaces = dark ? DARK_SURFACES : LIGHT_SURFACES
  const card = parseHex(surfaces['--card-bg'])
  const backgrounds = themeBackgrounds(t.value)
  const direction = dark ? 'lighter' : 'darker'
  const readable = (hex: string) =>
    toHex(readableShade(parseHex(hex), (shade) => [...backgrounds, mix(shade, card, TINT_9)], TEXT_RATIO, direction))
  const sidebar = parseHex(t.sidebar)
  const onSidebar = (hex: string) => toHex(readableShade(parseHex(hex), () => [sidebar], TEXT_RATIO, 'lighter'))

  const vars: Record<string, string> = {
    '--sidebar-bg': t.sidebar,
    '--primary-color': t.primary,
    ...surfaces,
    '--el-color-primary': readable(t.primary),
    '--el-color-success': readable(STATE_COLOURS.success),
    '--el-color-warning': readable(STATE_COLOURS.warning),
    '--el-color-danger': readable(STATE_COLOURS.danger),
    '--el-color-error': readable(STATE_COLOURS.danger),
    '--el-color-info': readable(STATE_COLOURS.info),
    '--vq-sidebar-text': onSidebar(SIDEBAR_TEXT),
    '--vq-sidebar-text-strong': onSidebar(SIDEBAR_TEXT_STRONG),
    '--vq-sidebar-accent': onSidebar(t.primary),
  }
  if (t.background !== null) vars['--app-bg'] = t.background
  return { vars, dark, animated: t.background === null }
}
