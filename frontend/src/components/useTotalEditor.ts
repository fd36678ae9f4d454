import { ref, useTemplateRef } from 'vue'

// The client total a double click turns into a number field (the template's `ref` named
// `inputRef`): Enter or leaving it hands the text to `store`, Esc leaves it unchanged.
export function useTotalEditor(inputRef: string, current: () => number, store: (text: string) => void | Promise<void>) {
  const editing = ref(false)
  // A number field: v-model hands back a number when the text reads as one.
  const draft = ref<string | number>('')
  const input = useTemplateRef<HTMLInputElement>(inputRef)

  function edit(): void {
    draft.value = String(current())
    editing.value = true
    setTimeout(() => {
      input.value?.focus()
      input.value?.select()
    }, 50)
  }

  async function commit(): Promise<void> {
    if (!editing.value) return
    editing.value = false
    await store(String(draft.value))
  }

  function cancel(): void {
    editing.value = false
  }

  return { editing, draft, edit, commit, cancel }
}
