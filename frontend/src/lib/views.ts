// How the dashboard and the lights page show their rooms.
export const VIEW_MODES = ['grid', 'list'] as const
export type ViewMode = (typeof VIEW_MODES)[number]

export function isViewMode(v: unknown): v is ViewMode {
  return typeof v === 'string' && (VIEW_MODES as readonly string[]).includes(v)
}

// A stored view mode; anything else is no choice (the page stays on its grid).
export function storedViewMode(text: string | undefined): ViewMode | undefined {
  return isViewMode(text) ? text : undefined
}
