import { ElMessage } from 'element-plus'
import { h } from 'vue'

type Kind = 'success' | 'warning' | 'error' | 'info'

// Message toasts, 60 pixels from the top. Stores and pages show them through here so tests can
// watch them with vi.spyOn(toast, 'warning').
function show(type: Kind, message: string): void {
  ElMessage({ type, message, offset: 60 })
}

// A message of several lines, one element a line (an empty line keeps its height); outside text
// stays text.
function showLines(type: Kind, lines: string[]): void {
  const message = h(
    'div',
    { class: 'toast-lines' },
    lines.map((line) => h('div', line === '' ? '\u00a0' : line)),
  )
  ElMessage({ type, message, offset: 60, duration: 5000 })
}

export const toast = {
  success: (message: string) => show('success', message),
  warning: (message: string) => show('warning', message),
  error: (message: string) => show('error', message),
  info: (message: string) => show('info', message),
  lines: (type: Kind, lines: string[]) => showLines(type, lines),
}
