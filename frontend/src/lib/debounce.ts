// Runs fn once `ms` after the last schedule; flush runs a pending call at once (a card going
// away must not drop its last change).
export interface Debounced {
  schedule(): void
  flush(): void
  pending(): boolean
}

export function debounce(fn: () => void, ms: number): Debounced {
  let timer: ReturnType<typeof setTimeout> | null = null
  const run = () => {
    timer = null
    fn()
  }
  return {
    schedule() {
      if (timer !== null) clearTimeout(timer)
      timer = setTimeout(run, ms)
    },
    flush() {
      if (timer === null) return
      clearTimeout(timer)
      run()
    },
    pending: () => timer !== null,
  }
}
