import { expect, test } from 'vitest';
import { rowsToDraw } from '../src/window/ChatList';

const range = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => from + i);

// A group of rows 10 px high; `from` and `to` are the view's edges in the group's pixels.
test.each([
  { name: 'the top of a long group', count: 1000, from: 0, to: 50, keep: [], rows: range(0, 13) },
  { name: 'the middle, with the overscan on both sides', count: 1000, from: 5000, to: 5050, keep: [], rows: range(492, 513) },
  { name: 'a group wholly above the view', count: 20, from: 300, to: 350, keep: [], rows: [] },
  { name: 'a group wholly below the view', count: 20, from: -400, to: -350, keep: [], rows: [] },
  { name: 'the end: no rows past the last', count: 100, from: 960, to: 1010, keep: [], rows: range(88, 100) },
  { name: 'kept rows far away, in order, once', count: 1000, from: 0, to: 50, keep: [900, 5, -1, 1000, 899], rows: [...range(0, 13), 899, 900] },
])('$name', ({ count, from, to, keep, rows }) => expect(rowsToDraw(count, 10, from, to, keep)).toEqual(rows));
