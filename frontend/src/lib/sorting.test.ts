import { describe, expect, it } from 'vitest'
import { sortRooms } from './sorting'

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
