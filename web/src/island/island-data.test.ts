// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import {
  accountInitials,
  clampPillWidth,
  isTextEntry,
  opacityFill,
  panelHeight,
  pillStatus,
  queuedFrom,
} from './island-data';

describe('accountInitials', () => {
  it.each([
    [{ name: 'Ada Lovelace', email: 'ada@x.io' }, 'AL'],
    [{ name: 'ada' }, 'AD'],
    [{ name: '   ', email: 'j.doe@example.com' }, 'JD'],
    [{ email: 'j.doe@example.com' }, 'JD'],
    [{ name: 'Émile Zola' }, 'ÉZ'],
    [{ name: 'Ørjan Ås' }, 'ØÅ'],
    [{ name: 'Алексей' }, '?'],
    [{ name: '  grace   brewster  hopper ' }, 'GB'],
    [{ name: '𝒜da 𝒝ob' }, '𝒜𝒝'],
    [{ email: '@nothing' }, '?'],
    [{}, '?'],
    [null, '?'],
  ])('%j gives %s', (account, initials) => {
    expect(accountInitials(account)).toBe(initials);
  });
});

describe('size reports and status', () => {
  it.each([
    [200, 260],
    [259.2, 260],
    [380.1, 381],
    [700, 660],
  ])('a pill %d wide reports %d', (w, r) => expect(clampPillWidth(w)).toBe(r));

  it.each([
    [600, 460],
    [120.4, 121],
    [0, 0],
  ])('a panel %d high reports %d', (h, r) => expect(panelHeight(h)).toBe(r));

  it.each([
    [0.2, 0],
    [0.55, 43.75],
    [0.6, 50],
    [1, 100],
  ])('opacity %d fills %d %% of the track', (o, fill) => {
    expect(opacityFill(o)).toMatch(/%$/);
    expect(parseFloat(opacityFill(o))).toBeCloseTo(fill, 10);
  });

  it.each([
    [false, 0, 'Waiting for input'],
    [false, 1, '1 screenshot ready'],
    [false, 2, '2 screenshots ready'],
    [true, 3, 'Listening'],
  ])('recording %s with %d queued reads %j', (rec, q, text) => expect(pillStatus(rec, q)).toBe(text));

  it.each([
    [2, 2],
    [0, 0],
    [null, 0],
    ['3', 3],
    ['three', 0],
    [Number.NaN, 0],
  ])('screenshots-changed %j counts %d', (p, n) => expect(queuedFrom(p)).toBe(n));
});

describe('isTextEntry', () => {
  it.each([
    ['input', () => document.createElement('input'), true],
    ['textarea', () => document.createElement('textarea'), true],
    ['select', () => document.createElement('select'), false],
    ['button', () => document.createElement('button'), false],
    ['nothing', () => null, false],
  ])('%s', (_name, make, expected) => {
    expect(isTextEntry(make())).toBe(expected);
  });

  it('counts a content-editable element', () => {
    const div = document.createElement('div');
    Object.defineProperty(div, 'isContentEditable', { value: true });
    expect(isTextEntry(div)).toBe(true);
  });
});
