import { defineStore } from 'pinia'
import { ref } from 'vue'
import { program } from '@/bridge'
import { storedViewMode, type ViewMode } from '@/lib/views'

// The user-interface preferences the program keeps per user: the operation lock, the engineering
// mode and the two pages' view modes. Saving is best effort: the choice holds for this session
// whatever the program answers.
export const usePreferencesStore = defineStore('preferences', () => {
  const operationLocked = ref(false)
  const engineeringMode = ref(false)
  const acViewMode = ref<ViewMode>('grid')
  const lightViewMode = ref<ViewMode>('grid')

  async function load(): Promise<void> {
    try {
      const s = (await program.GetAllUISettings()) ?? {}
      operationLocked.value = s.operationLocked === 'true'
      engineeringMode.value = s.engineeringMode === 'true'
      acViewMode.value = storedViewMode(s.acViewMode) ?? acViewMode.value
      lightViewMode.value = storedViewMode(s.lightViewMode) ?? lightViewMode.value
    } catch {
      // defaults stay
    }
  }

  function save(key: string, value: string): Promise<void> {
    return program.SaveUISetting({ key, value }).then(
      () => undefined,
      () => undefined,
    )
  }

  function toggleOperationLock(): Promise<void> {
    operationLocked.value = !operationLocked.value
    return save('operationLocked', String(operationLocked.value))
  }

  function toggleEngineeringMode(): Promise<void> {
    engineeringMode.value = !engineeringMode.value
    return save('engineeringMode', String(engineeringMode.value))
  }

  function setAcViewMode(mode: ViewMode): Promise<void> {
    acViewMode.value = mode
    return save('acViewMode', mode)
  }

  function setLightViewMode(mode: ViewMode): Promise<void> {
    lightViewMode.value = mode
    return save('lightViewMode', mode)
  }

  return {
    operationLocked,
    engineeringMode,
    acViewMode,
    lightViewMode,
    load,
    toggleOperationLock,
    toggleEngineeringMode,
    setAcViewMode,
    setLightViewMode,
  }
})
