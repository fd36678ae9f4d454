// The basic settings: the cafe name shown and the client display text saved.

export const DISPLAY_TEXT_MAX = 20

// The logged-in user's nickname, else the configuration's cafe name, else empty.
export function cafeName(nickname: unknown, netbarName: unknown): string {
  if (typeof nickname === 'string' && nickname !== '') return nickname
  if (typeof netbarName === 'string') return netbarName
  return ''
}

// The text to send, or the refusal the page shows.
export function displayTextToSave(text: string | null | undefined): { text: string } | { error: string } {
  const trimmed = (text ?? '').trim()
  if (trimmed === '') return { error: '客户端显示文字不能为空' }
  return { text: trimmed }
}
