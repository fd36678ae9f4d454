// How the dashboard and the lights page show their rooms.
export const VIEW_MODES = ['grid', 'list'] as const
export type ViewMode = (typeof VIEW_MODES)[number]

const VIEW_LABELS: Record<ViewMode, string> = { grid: '卡片布局', list: '列表布局' }
// The choices of a page's view switch.
export const VIEW_OPTIONS = VIEW_MODES.map((value) => ({ value, label: VIEW_LABELS[value] }))

// The value of the choice `v` names, or undefined when none does.
export function chosenValue<T>(options: ReadonlyArray<{ value: T }>, v: unknown): T | undefined {
  return options.find((o) => o.value === v)?.value
}

export function isViewMode(v: unknown): v is ViewMode {
  return typeof v === 'string' && (VIEW_MODES as readonly string[]).includes(v)
}

// A stored view mode; anything else is no choice (the page stays on its grid).
export function storedViewMode(text: string | undefined): ViewMode | undefined {
  return isViewMode(text) ? text : undefined
}
