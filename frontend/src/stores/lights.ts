import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { EventsOn, errorText, program, type LightAction, type PatrolStatus, type SaveResult } from '@/bridge'
import { clientTotalFromInput } from '@/lib/clientTotal'
import { SWITCH_CONFIRM_MS, SWITCH_GAP_MS, commandTooSoon } from '@/lib/control'
import {
  applySwitchState,
  initialSwitchNames,
  mapLightRooms,
  pushedSwitchNames,
  reportedSwitchStates,
  roomLit,
  sortLightRooms,
  switchLabel,
  type LightRoomView,
} from '@/lib/lights'
import { error, failedWith, succeeded, success, warning, type Outcome } from '@/lib/notice'
import { moveInOrder } from '@/lib/sorting'
import { useGroupsStore } from './groups'
import { usePresenceStore } from './presence'


const NO_PATROL: PatrolStatus = { acEnabled: false, acNextPatrolSeconds: 0, lightEnabled: false, lightNextPatrolSeconds: 0 }

// The lights page's state: the light rooms as the program last pushed them, the switch names, the
// light client total, the saved room order and the patrol status. A page instance starts from
// nothing (`attach`) and the store listens to the program while it is attached. Operations answer
// outcomes whose notices the page shows.
export const useLightsStore = defineStore('lights', () => {
  const groups = useGroupsStore()
  const presence = usePresenceStore()

  const rooms = ref<LightRoomView[]>([])
  const switchNames = ref(initialSwitchNames())
  const patrol = ref<PatrolStatus>({ ...NO_PATROL })
  const clientTotal = ref(0)
  const savedOrder = ref<string[]>([])
  const bulkBusy = ref(false)
  // "显示全名" / "显示机号": one choice for the binding dialog and the room cards alike.
  const fullNames = ref(false)
  const lastToggleAt = new Map<string, number>()
  // Switches shown in a commanded state that their unit has not reported yet.
  const unconfirmed = new Map<string, ReturnType<typeof setTimeout>>()

  const sortedRooms = computed(() => sortLightRooms(rooms.value, savedOrder.value))

  const label = (room: LightRoomView, index: number) => switchLabel(switchNames.value, room.devices.length, index)

  function forgetUnconfirmed(): void {
    for (const t of unconfirmed.values()) clearTimeout(t)
    unconfirmed.clear()
  }

  // The switch's state as the program last heard it from the unit.
  async function showReported(entityId: string): Promise<void> {
    unconfirmed.delete(entityId)
    let states: Map<string, string>
    try {
      states = reportedSwitchStates(await program.GetDevices())
    } catch {
      return
    }
    const state = states.get(entityId)
    if (state === undefined || unconfirmed.has(entityId)) return
    for (const r of rooms.value) for (const sw of r.devices) if (sw.entity_id === entityId) sw.state = state
  }

  // A commanded switch waits for its unit's report; without one it shows the reported state again.
  function awaitReport(entityId: string): void {
    clearTimeout(unconfirmed.get(entityId))
    unconfirmed.set(entityId, setTimeout(() => void showReported(entityId), SWITCH_CONFIRM_MS))
  }

  function onStateUpdate(ev: unknown): void {
    if (!applySwitchState(rooms.value, ev)) return
    const id = (ev as { data: { entity_id: string } }).data.entity_id
    clearTimeout(unconfirmed.get(id))
    unconfirmed.delete(id)
  }

  function reset(): void {
    forgetUnconfirmed()
    rooms.value = []
    switchNames.value = initialSwitchNames()
    patrol.value = { ...NO_PATROL }
    clientTotal.value = 0
    savedOrder.value = []
    bulkBusy.value = false
    lastToggleAt.clear()
  }

  async function readPatrolStatus(): Promise<void> {
    try {
      const s = await program.GetPatrolStatus()
      if (s && typeof s === 'object') patrol.value = s
    } catch {
      // the next poll tries again
    }
  }

  async function readClientTotal(): Promise<void> {
    try {
      const n = await program.GetLightClientsTotal()
      if (typeof n === 'number') clientTotal.value = n
    } catch {
      // keeps what it shows
    }
  }

  async function readOrder(): Promise<void> {
    try {
      const order = await program.GetRoomOrderByType('light')
      if (Array.isArray(order)) savedOrder.value = order.filter((n) => typeof n === 'string')
    } catch {
      // natural order
    }
  }

  // Starts a page instance: subscribed before anything is asked for, so the pushed answers cannot
  // be missed. The answer removes the subscriptions.
  function attach(): () => void {
    reset()
    const removers = [
      EventsOn('light-rooms-updated', (list) => (rooms.value = mapLightRooms(list))),
      EventsOn('state-update', onStateUpdate),
      EventsOn('light-settings-updated', (settings) => {
        const pushed = pushedSwitchNames(settings)
        if (pushed) switchNames.value = pushed
      }),
    ]
    program.GetLightRooms().catch(() => undefined)
    void groups.loadRoomGroups('light')
    void presence.loadLightComputerBindings()
    void readClientTotal()
    void readOrder()
    program.GetLightSettings().catch(() => undefined)
    return () => {
      for (const remove of removers.splice(0)) remove()
      forgetUnconfirmed()
    }
  }

  // The call's answer counts: a refusal (e.g. the link is down) is a failure with its text.
  async function send(entityId: string, action: LightAction): Promise<void> {
    const r: SaveResult = await program.ControlLight(entityId, action)
    if (r?.success !== true) throw new Error(r?.error || '未知错误')
  }

  // One switch; the same room's switches take one command a second.
  async function toggleSwitch(room: LightRoomView, index: number): Promise<Outcome> {
    const sw = room.devices[index]
    if (!sw) return failedWith()
    const now = Date.now()
    if (commandTooSoon(lastToggleAt.get(room.roomNo), now, SWITCH_GAP_MS)) return failedWith(warning('操作过于频繁，请稍后'))
    lastToggleAt.set(room.roomNo, now)
    const turnOn = sw.state !== 'on'
    try {
      await send(sw.entity_id, turnOn ? 'turn_on' : 'turn_off')
    } catch (e) {
      return failedWith(error('控制失败: ' + errorText(e)))
    }
    sw.state = turnOn ? 'on' : 'off'
    awaitReport(sw.entity_id)
    return succeeded(success(`${room.name} ${label(room, index)} ${turnOn ? '已开启' : '已关闭'}`))
  }

  // Every switch of the room in order; a failure stops and keeps what went through.
  async function toggleRoom(room: LightRoomView): Promise<Outcome> {
    const turnOn = !roomLit(room)
    for (const sw of room.devices) {
      try {
        await send(sw.entity_id, turnOn ? 'turn_on' : 'turn_off')
      } catch {
        return failedWith(error('控制失败'))
      }
      sw.state = turnOn ? 'on' : 'off'
      awaitReport(sw.entity_id)
    }
    return succeeded(success(room.name + ' 已' + (turnOn ? '全开' : '全关')))
  }

  // Every switch of the online rooms not yet in the wanted state, one after another. The
  // switches change with the units' reports.
  async function switchAll(turnOn: boolean): Promise<Outcome> {
    if (bulkBusy.value) return failedWith()
    bulkBusy.value = true
    const target = turnOn ? 'on' : 'off'
    let count = 0
    try {
      for (const room of rooms.value.filter((r) => r.isOnline && r.devices.length > 0)) {
        for (const sw of room.devices.filter((d) => d.state !== target)) {
          await send(sw.entity_id, turnOn ? 'turn_on' : 'turn_off')
          count++
        }
      }
    } catch {
      return failedWith(error(turnOn ? '全开失败' : '全关失败'))
    } finally {
      bulkBusy.value = false
    }
    const done = turnOn ? '已全部开启' : '已全部关闭'
    return succeeded(success(count > 0 ? `${done} (${turnOn ? '开启' : '关闭'}${count}个开关)` : done))
  }

  async function patrolLightRooms(): Promise<Outcome> {
    try {
      const r = await program.PatrolLightRooms()
      return r?.success ? succeeded(success(r.message)) : failedWith(error(r?.message || '巡逻失败'))
    } catch {
      return failedWith(error('巡逻请求发送失败'))
    }
  }

  // The total as typed; a negative number stores nothing.
  async function storeClientTotal(text: string): Promise<Outcome> {
    const total = clientTotalFromInput(text)
    if (total === null) return failedWith()
    try {
      const r = await program.SetLightClientsTotal(total)
      if (r?.success === false) return failedWith(error(r.error || '保存失败'))
    } catch {
      return failedWith(error('保存失败'))
    }
    clientTotal.value = total
    return succeeded()
  }

  async function renameRoom(room: LightRoomView, newNo: string): Promise<Outcome> {
    try {
      const r = await program.UpdateLightRoomNo(room.roomNo, newNo)
      if (!r?.success) return failedWith(error(r?.error || '更新失败'))
    } catch {
      return failedWith(error('更新失败'))
    }
    room.roomNo = newNo
    return succeeded(success('房间号已更新'))
  }

  // The room order with `dragged` moved to where `target` stands, kept by the program.
  async function moveRoom(dragged: string, target: string): Promise<Outcome> {
    if (dragged === target) return failedWith()
    const order = moveInOrder(
      sortedRooms.value.map((r) => r.roomNo),
      dragged,
      target,
    )
    try {
      const r = await program.SaveRoomOrderByType({ pageType: 'light', order })
      if (r?.success !== true) return failedWith(error(r?.error || '排序保存失败'))
    } catch {
      return failedWith(error('排序保存失败'))
    }
    savedOrder.value = order
    return succeeded(success('排序已保存'))
  }

  return {
    rooms,
    switchNames,
    patrol,
    clientTotal,
    savedOrder,
    bulkBusy,
    fullNames,
    sortedRooms,
    label,
    attach,
    readPatrolStatus,
    toggleSwitch,
    toggleRoom,
    switchAll,
    patrolLightRooms,
    storeClientTotal,
    renameRoom,
    moveRoom,
  }
})
