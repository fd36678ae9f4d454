// What the settings frame offers its tabs, and the form tracking the two form tabs share.
import { inject, onMounted, onUnmounted, watch, type WatchStopHandle } from 'vue'
import { deepCopy } from '@/lib/copy'

export type TabHandler = () => Promise<void> | void
export type Register = (tab: string, handler: TabHandler) => () => void
export type SetDirty = (tab: string, dirty: boolean) => void

export const REGISTER_SAVE = 'registerSaveHandler'
export const REGISTER_RESET = 'registerResetHandler'
export const SET_DIRTY = 'setDirty'

const noRegister: Register = () => () => {}
const noDirty: SetDirty = () => {}

export interface SettingsTab {
  setDirty: (dirty: boolean) => void
  // Whether the tab holds edits not yet saved (as it last told the frame).
  isDirty: () => boolean
}

// Registers the tab's save and reset handlers while it is mounted; answers its dirty flag.
export function useSettingsTab(tab: string, handlers: { save: TabHandler; reset: TabHandler }): SettingsTab {
  const registerSave = inject<Register>(REGISTER_SAVE, noRegister)
  const registerReset = inject<Register>(REGISTER_RESET, noRegister)
  const tellFrame = inject<SetDirty>(SET_DIRTY, noDirty)
  let dirty = false
  let removers: Array<() => void> = []
  onMounted(() => {
    removers = [registerSave(tab, handlers.save), registerReset(tab, handlers.reset)]
  })
  onUnmounted(() => {
    for (const remove of removers) remove()
    removers = []
  })
  return {
    setDirty(flag) {
      dirty = flag
      tellFrame(tab, flag)
    },
    isDirty: () => dirty,
  }
}

const SETTLE_MS = 0
export const TRACKING_DELAY_MS = 100

// Dirty tracking of a form: any deep change marks the tab dirty, except while the tab fills the
// form itself and for the first 100 ms after mounting. The reset point is the last load or save.
export function useFormTracking<T extends object>(form: T, setDirty: (dirty: boolean) => void) {
  let filling = 0
  let allowed = false
  let resetPoint: T = deepCopy(form)
  let stop: WatchStopHandle | undefined
  const timers = new Set<ReturnType<typeof setTimeout>>()

  function later(ms: number, fn: () => void): void {
    const t = setTimeout(() => {
      timers.delete(t)
      fn()
    }, ms)
    timers.add(t)
  }

  onMounted(() => {
    stop = watch(
      form,
      () => {
        if (allowed && filling === 0) setDirty(true)
      },
      { deep: true },
    )
    later(TRACKING_DELAY_MS, () => (allowed = true))
  })
  onUnmounted(() => {
    stop?.()
    for (const t of timers) clearTimeout(t)
    timers.clear()
  })

  // Runs fill with tracking suspended; once the form has settled, optionally takes the reset
  // point and clears the dirty flag, then resumes tracking.
  function suspend(): { resume: (settled?: () => void) => void } {
    filling++
    let done = false
    return {
      resume(settled) {
        if (done) return
        done = true
        later(SETTLE_MS, () => {
          settled?.()
          filling--
        })
      },
    }
  }

  function takeResetPoint(): void {
    resetPoint = deepCopy(form)
  }

  // Changes what a reset puts back without touching the form (a push that arrived while the form
  // held unsaved edits).
  function moveResetPoint(update: (current: T) => T): void {
    resetPoint = deepCopy(update(deepCopy(resetPoint)))
  }

  // Puts the reset point back; the dirty flag clears after the form has settled.
  function reset(): Promise<void> {
    const s = suspend()
    Object.assign(form, deepCopy(resetPoint))
    return new Promise((resolve) =>
      s.resume(() => {
        setDirty(false)
        resolve()
      }),
    )
  }

  return { suspend, takeResetPoint, moveResetPoint, reset }
}
