import { defineStore } from 'pinia'
import { ref } from 'vue'
import { program, type RoomGroup, type SaveResult } from '@/bridge'
import { error, failedWith, succeeded, type Outcome } from '@/lib/notice'

export type GroupKind = 'ac' | 'light'

// The room groups of both kinds. Changes answer an outcome carrying the failure's message; the
// page that asked shows it, and its own success text.
export const useGroupsStore = defineStore('groups', () => {
  const roomGroups = ref<RoomGroup[]>([])

  async function loadRoomGroups(kind?: GroupKind): Promise<void> {
    try {
      if (kind) {
        const list = await program.GetRoomGroupsByType(kind)
        const others = roomGroups.value.filter((g) => g.type !== kind)
        roomGroups.value = [...others, ...(Array.isArray(list) ? list : [])]
      } else {
        const list = await program.GetRoomGroups()
        roomGroups.value = Array.isArray(list) ? list : []
      }
    } catch {
      // keeps the groups it had
    }
  }

  async function change(run: () => Promise<SaveResult>, failText: string, requestFailText: string, kind?: GroupKind): Promise<Outcome> {
    let r: SaveResult
    try {
      r = await run()
    } catch {
      return failedWith(error(requestFailText))
    }
    if (r?.success !== true) return failedWith(error(r?.error || failText))
    await loadRoomGroups(kind)
    return succeeded()
  }

  const createRoomGroup = (name: string, kind: GroupKind) =>
    change(() => program.CreateRoomGroup({ name, type: kind }), '创建分组失败', '创建分组请求失败')
  const updateRoomGroup = (id: string, name: string) =>
    change(() => program.UpdateRoomGroup({ id, name }), '更新分组失败', '更新分组请求失败')
  const deleteRoomGroup = (id: string) => change(() => program.DeleteRoomGroup(id), '删除分组失败', '删除分组请求失败')
  const setRoomGroupsForRoom = (roomNo: string, groupIds: string[], kind: GroupKind) =>
    change(() => program.SetRoomGroups({ roomNo, groupIds, type: kind }), '设置分组失败', '设置分组请求失败', kind)

  const groupsOf = (kind: GroupKind) => roomGroups.value.filter((g) => g.type === kind)

  function getRoomGroupsForRoom(roomNo: string, kind: GroupKind): string[] {
    return groupsOf(kind)
      .filter((g) => Array.isArray(g.rooms) && g.rooms.includes(roomNo))
      .map((g) => g.id)
  }

  return {
    roomGroups,
    loadRoomGroups,
    createRoomGroup,
    updateRoomGroup,
    deleteRoomGroup,
    setRoomGroupsForRoom,
    getRoomGroupsForRoom,
    groupsOf,
  }
})
