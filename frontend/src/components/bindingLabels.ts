import { ref } from 'vue'
import { computerNumber } from '@/lib/lights'

// "显示全名" / "显示机号": one choice for the binding dialogs and the room cards alike.
export const showFullNames = ref(false)

export function computerLabel(name: string): string {
  return showFullNames.value ? name : computerNumber(name) || name
}
