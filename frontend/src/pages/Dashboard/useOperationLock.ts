import { toast } from '@/components/toast'
import { usePreferencesStore } from '@/stores/preferences'

// While operations are locked the dashboard's controls are refused with a warning.
export function useOperationLock(): () => boolean {
  const preferences = usePreferencesStore()
  return () => {
    if (!preferences.operationLocked) return false
    toast.warning('操作已锁定，请先解锁')
    return true
  }
}
