import { describe, expect, it } from 'vitest';
import {
  barPercent,
  formatMessageTime,
  formatSessionId,
  makeSessionId,
  parseExtensions,
} from '../src/lib/format';

// The tests run with TZ=Asia/Tokyo (UTC+9, no daylight saving time).
describe('makeSessionId', () => {
  it.each([
    [new Date(2026, 0, 15, 9, 30, 5), '20260115_093005'],
    [new Date(2026, 11, 31, 23, 59, 59), '20261231_235959'],
    [new Date(987, 1, 3, 0, 0, 0), '09870203_000000'],
  ])('%s -> %s', (date, id) => {
    expect(makeSessionId(date)).toBe(id);
  });

  it('uses the current local time', () => {
    expect(makeSessionId()).toMatch(/^\d{8}_\d{6}$/);
  });

  const at = new Date(2026, 0, 15, 9, 30, 5);
  it.each([
    [at, ['20260115_093005'], '20260115_093006'],
    [at, ['20260115_093005', '20260115_093006', '20260115_093008'], '20260115_093007'],
    [at, ['20260115_093004'], '20260115_093005'],
    [new Date(2026, 11, 31, 23, 59, 59), ['20261231_235959'], '20270101_000000'],
  ])('%s with the ids %j taken -> %s', (now, taken, id) => {
    expect(makeSessionId(now, new Set(taken))).toBe(id);
  });
});

describe('formatSessionId', () => {
  it.each([
    ['20260115_093005', '2026/01/15 09:30'],
    ['20260115_093005_extra', '2026/01/15 09:30'],
    ['abcdefghijklmno', 'abcd/ef/gh jk:lm'],
    ['20260115_09300', '20260115_09300'],
    ['short', 'short'],
    ['', ''],
  ])('%j -> %j', (id, shown) => {
    expect(formatSessionId(id)).toBe(shown);
  });
});

describe('formatMessageTime', () => {
  it.each([
    ['', ''],
    ['0', '09:00'],
    ['1768437005', '09:30'], // 2026-01-15T00:30:05Z
    ['2026-01-15T00:30:05.123Z', '09:30'],
    ['2026-01-15T15:05:00Z', '00:05'],
    ['not a time', ''],
    ['12:30', ''],
    ['2026-13-45T00:00:00Z', ''],
    ['99999999999999999999', ''],
  ])('%j -> %j', (createdAt, shown) => {
    expect(formatMessageTime(createdAt)).toBe(shown);
  });
});

describe('parseExtensions', () => {
  it.each([
    ['', null],
    ['   ', null],
    ['md', ['md']],
    [' .MD , txt ', ['MD', 'txt']],
    ['md,,txt', ['md', '', 'txt']],
    ['..md', ['.md']],
    ['md,', ['md', '']],
    ['.', ['']],
  ])('%j -> %j', (text, list) => {
    expect(parseExtensions(text)).toEqual(list);
  });
});

describe('barPercent', () => {
  it.each([
    [5, 8, 63],
    [1, 8, 13], // 12.5 rounds up
    [1, 200, 1], // 0.5 rounds up
    [1, 1000, 0],
    [8, 8, 100],
    [3, 0, 0],
  ])('%i of %i -> %i%%', (count, total, percent) => {
    expect(barPercent(count, total)).toBe(percent);
  });
});
