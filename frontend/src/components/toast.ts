import { ElMessage } from 'element-plus'
import { h, type VNode } from 'vue'

// Several lines are built from elements, one a line (an empty line keeps its height).
export function linesNode(lines: readonly string[]): VNode {
  return h(
    'div',
    { class: 'toast-lines' },
    lines.map((l) => h('div', { style: l ? undefined : 'height: 0.8em' }, l)),
  )
}

// Message toasts, 60 pixels from the top. Stores and pages show them through here so tests can
// watch them with vi.spyOn(toast, 'warning'). A list of texts is shown as lines.
function show(type: 'success' | 'warning' | 'error' | 'info', message: string | readonly string[]): void {
  ElMessage({ type, message: typeof message === 'string' ? message : linesNode(message), offset: 60 })
}

export const toast = {
  success: (message: string | readonly string[]) => show('success', message),
  warning: (message: string | readonly string[]) => show('warning', message),
  error: (message: string | readonly string[]) => show('error', message),
  info: (message: string | readonly string[]) => show('info', message),
}
