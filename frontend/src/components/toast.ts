import { ElMessage } from 'element-plus'

// Message toasts, 60 pixels from the top. Stores and pages show them through here so tests can
// watch them with vi.spyOn(toast, 'warning').
function show(type: 'success' | 'warning' | 'error' | 'info', message: string): void {
  ElMessage({ type, message, offset: 60 })
}

export const toast = {
  success: (message: string) => show('success', message),
  warning: (message: string) => show('warning', message),
  error: (message: string) => show('error', message),
  info: (message: string) => show('info', message),
}
