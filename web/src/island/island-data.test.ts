// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import {
  accountInitials,
  clampPillWidth,
  cutPrompt,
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

describe('cutPrompt', () => {
  const a1500 = 'a'.repeat(1500);
  it.each([
    ['short text stays', 'hello', 'hello'],
    ['exactly the limit stays', a1500, a1500],
    ['one past the limit is cut', a1500 + 'b', a1500],
    ['a pasted long text keeps its first 1500 units', 'x'.repeat(5000), 'x'.repeat(1500)],
    ['an emoji across the limit is dropped whole', 'a'.repeat(1499) + '😀', 'a'.repeat(1499)],
    ['an emoji ending at the limit is kept', 'a'.repeat(1498) + '😀b', 'a'.repeat(1498) + '😀'],
  ])('%s', (_name, input, output) => {
    expect(cutPrompt(input)).toBe(output);
    expect(cutPrompt(input).length).toBeLessThanOrEqual(1500);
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
