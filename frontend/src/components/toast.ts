import { ElMessage } from 'element-plus'
import { h, type VNode } from 'vue'

type Kind = 'success' | 'warning' | 'error' | 'info'

// Several lines are built from elements, one a line (an empty line keeps its height); outside text
// stays text.
export function linesNode(lines: readonly string[]): VNode {
  return h(
    'div',
    { class: 'toast-lines' },
    lines.map((line) => h('div', line === '' ? '\u00a0' : line)),
  )
}

// Message toasts, 60 pixels from the top. Stores and pages show them through here so tests can
// watch them with vi.spyOn(toast, 'warning'). A list of texts is shown as lines.
function show(type: Kind, message: string | readonly string[]): void {
  ElMessage({ type, message: typeof message === 'string' ? message : linesNode(message), offset: 60 })
}

// A message of several lines is tall: it opens under the shown page's header (title, search and
// filters), which stays readable.
function belowPageHeader(): number {
  let bottom = 0
  for (const el of document.querySelectorAll('[data-page-header]')) {
    const r = el.getBoundingClientRect()
    if (r.height > 0) bottom = Math.max(bottom, r.bottom)
  }
  return Math.max(60, Math.ceil(bottom) + 8)
}

function showLines(type: Kind, lines: readonly string[]): void {
  ElMessage({ type, message: linesNode(lines), offset: belowPageHeader(), duration: 5000, customClass: 'toast-lines-message' })
}

export const toast = {
  success: (message: string | readonly string[]) => show('success', message),
  warning: (message: string | readonly string[]) => show('warning', message),
  error: (message: string | readonly string[]) => show('error', message),
  info: (message: string | readonly string[]) => show('info', message),
  lines: (type: Kind, lines: readonly string[]) => showLines(type, lines),
}
