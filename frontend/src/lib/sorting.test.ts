import { describe, expect, it } from 'vitest'
import { moveInOrder, sortRooms } from './sorting'

const room = (roomNo: string, roomName = '') => ({ roomNo, roomName })
const numbers = (list: { roomNo: string }[]) => list.map((r) => r.roomNo)

describe('sortRooms', () => {
  it.each([
    {
      name: 'natural order by the first digits of the name, rooms without digits last',
      rooms: [room('a', 'VIP 12'), room('b', '大厅'), room('c', '包间3')],
      order: [],
      want: ['c', 'a', 'b'],
    },
    {
      name: 'the room number stands in for a missing name',
      rooms: [room('12'), room('3'), room('101', '包间2')],
      order: [],
      want: ['101', '3', '12'],
    },
    {
      name: 'equal numbers by the names in Chinese collation',
      rooms: [room('x', '包间1'), room('y', '大厅1')],
      order: [],
      want: ['x', 'y'],
    },
    {
      name: 'a saved order wins, rooms missing from it come after in natural order',
      rooms: [room('1'), room('2'), room('5')],
      order: ['5', '2'],
      want: ['5', '2', '1'],
    },
    {
      name: 'unknown numbers in the order are ignored',
      rooms: [room('3'), room('1'), room('2')],
      order: ['9', '2'],
      want: ['2', '1', '3'],
    },
  ])('$name', ({ rooms, order, want }) => {
    expect(numbers(sortRooms(rooms, order))).toEqual(want)
  })

  it('leaves the input alone', () => {
    const rooms = [room('2'), room('1')]
    sortRooms(rooms, [])
    expect(numbers(rooms)).toEqual(['2', '1'])
  })
})

describe('moveInOrder', () => {
  it.each([
    ['down: after the target', ['1', '2', '3', '4'], '1', '3', ['2', '3', '1', '4']],
    ['up: before the target', ['1', '2', '3', '4'], '4', '2', ['1', '4', '2', '3']],
    ['unknown room: unchanged', ['1', '2'], 'x', '2', ['1', '2']],
    ['the dragged room moves to the place of the hovered one', ['a', 'b', 'c', 'd'], 'a', 'c', ['b', 'c', 'a', 'd']],
    ['and back up', ['a', 'b', 'c', 'd'], 'd', 'b', ['a', 'd', 'b', 'c']],
    ['unknown dragged room: unchanged', ['a', 'b'], 'x', 'b', ['a', 'b']],
  ])('moving a room %s', (_n, order, dragged, target, expected) => {
    expect(moveInOrder(order, dragged, target)).toEqual(expected)
  })
})
