import type { SupportContact } from '@/bridge/types'

// The contact the page headers show: the first of the configured ones.
export function headerContact(list: SupportContact[] | undefined): SupportContact | undefined {
  return Array.isArray(list) && list.length > 0 ? list[0] : undefined
}
