import { readFileSync, writeFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { formatHotkey } from './formatHotkey';
import {
  acceleratorParts,
  captureAccelerator,
  defaultHotkeys,
  HOTKEY_ACTIONS,
  KEY_NAMES,
  SHIFT_ALONE,
  UNUSABLE_KEY,
  type KeyPress,
} from './hotkeys';

const FIXTURE = resolve(__dirname, '../../../tests/fixtures/hotkeys.json');

function press(code: string, mods: string = '', key = 'x'): KeyPress {
  return {
    code,
    key,
    ctrlKey: mods.includes('ctrl'),
    metaKey: mods.includes('meta'),
    altKey: mods.includes('alt'),
    shiftKey: mods.includes('shift'),
  };
}

const ADD_MODIFIER_WIN = 'Add a modifier (Ctrl Alt Shift).';
const ADD_MODIFIER_MAC = 'Add a modifier (⌘ ⌥ ⌃ ⇧).';

describe('captureAccelerator', () => {
  it.each([
    ['Ctrl held alone', press('ControlLeft', 'ctrl', 'Control'), false, { kind: 'pending' }],
    ['Shift pressed while Ctrl is held', press('ShiftLeft', 'ctrl shift', 'Shift'), false, { kind: 'pending' }],
    ['the Windows key alone', press('MetaLeft', 'meta', 'OS'), false, { kind: 'pending' }],
    ['Escape alone', press('Escape', '', 'Escape'), false, { kind: 'cancel' }],
    ['Ctrl+Escape', press('Escape', 'ctrl', 'Escape'), false, { kind: 'invalid', message: UNUSABLE_KEY }],
    ['Backspace alone', press('Backspace'), false, { kind: 'clear' }],
    ['Delete alone', press('Delete'), false, { kind: 'clear' }],
    ['Ctrl+Backspace', press('Backspace', 'ctrl'), false, { kind: 'ok', accelerator: 'CommandOrControl+Backspace' }],
    ['a letter alone', press('KeyK'), false, { kind: 'invalid', message: ADD_MODIFIER_WIN }],
    ['a letter alone on a Mac', press('KeyK'), true, { kind: 'invalid', message: ADD_MODIFIER_MAC }],
    ['F5 alone', press('F5'), false, { kind: 'ok', accelerator: 'F5' }],
    ['Shift+F5', press('F5', 'shift'), false, { kind: 'ok', accelerator: 'Shift+F5' }],
    ['Shift+K', press('KeyK', 'shift'), false, { kind: 'invalid', message: SHIFT_ALONE }],
    ['a keypad key', press('Numpad5', 'ctrl'), false, { kind: 'invalid', message: UNUSABLE_KEY }],
    ['F25', press('F25', 'ctrl'), false, { kind: 'invalid', message: UNUSABLE_KEY }],
    ['F05 is no key', press('F05', 'ctrl'), false, { kind: 'invalid', message: UNUSABLE_KEY }],
    ['an unknown code', press('IntlRo', 'ctrl'), false, { kind: 'invalid', message: UNUSABLE_KEY }],
    ['every modifier on Windows', press('KeyK', 'shift alt meta ctrl'), false,
      { kind: 'ok', accelerator: 'CommandOrControl+Super+Alt+Shift+K' }],
    ['every modifier on a Mac', press('KeyK', 'shift alt meta ctrl'), true,
      { kind: 'ok', accelerator: 'CommandOrControl+Control+Alt+Shift+K' }],
    ['Ctrl+Shift+K', press('KeyK', 'ctrl shift'), false, { kind: 'ok', accelerator: 'CommandOrControl+Shift+K' }],
    ['the key by position, not by layout', press('KeyZ', 'ctrl', 'y'), false,
      { kind: 'ok', accelerator: 'CommandOrControl+Z' }],
    ['Ctrl+Alt+Up', press('ArrowUp', 'ctrl alt'), false, { kind: 'ok', accelerator: 'CommandOrControl+Alt+Up' }],
    ['Ctrl+Backslash', press('Backslash', 'ctrl'), false, { kind: 'ok', accelerator: 'CommandOrControl+\\' }],
  ])('%s', (_name, event, mac, expected) => {
    expect(captureAccelerator(event, mac)).toEqual(expected);
  });
});

describe('formatHotkey and acceleratorParts', () => {
  it.each([
    ['CommandOrControl+Alt+Backspace', false, 'Ctrl Alt ⌫'],
    ['CommandOrControl+Alt+Backspace', true, '⌘ ⌥ ⌫'],
    ['', false, '—'],
    [undefined, false, '—'],
    ['+', false, '—'],
    ['Super+K', false, 'Win K'],
    ['Super+K', true, 'Win K'],
    ['Control+K', true, '⌃ K'],
    ['Control+K', false, 'Ctrl K'],
    ['CmdOrCtrl+Option+Shift+up', true, '⌘ ⌥ ⇧ UP'],
    ['CommandOrControl+Enter', false, 'Ctrl ↩'],
    ['Hyper+Return', false, 'Hyper ↩'],
    ['CommandOrControl+/', false, 'Ctrl /'],
    ['Alt+Space', false, 'Alt Space'],
  ])('%j (mac %s) shows %j', (text, mac, shown) => {
    expect(formatHotkey(text, mac)).toBe(shown);
    expect(acceleratorParts(text, mac).join(' ')).toBe(shown === '—' ? '' : shown);
  });

  it('shows every default with Ctrl first on Windows', () => {
    const shown = HOTKEY_ACTIONS.map((a) => formatHotkey(a.default, false));
    expect(shown).toEqual([
      'Ctrl 2', 'Ctrl ↩', 'Ctrl 3', 'Ctrl Alt ⌫', 'Ctrl /', 'Ctrl 4', 'Ctrl 5',
      'Ctrl Alt ↑', 'Ctrl Alt ↓', 'Ctrl 1', 'Ctrl 9', 'Ctrl ←', 'Ctrl →', 'Ctrl Alt Q',
    ]);
  });
});

// Every shortcut text the capture can produce, on either platform: the host must parse each one.
function producibleTexts(): string[] {
  const codes = [
    ...Array.from({ length: 26 }, (_, i) => `Key${String.fromCharCode(65 + i)}`),
    ...Array.from({ length: 10 }, (_, i) => `Digit${i}`),
    ...Array.from({ length: 24 }, (_, i) => `F${i + 1}`),
    ...Object.keys(KEY_NAMES),
  ];
  const texts = new Set<string>();
  for (const mac of [false, true]) {
    for (let mask = 0; mask < 16; mask++) {
      for (const code of codes) {
        const result = captureAccelerator(
          { code, key: 'x', ctrlKey: !!(mask & 1), metaKey: !!(mask & 2), altKey: !!(mask & 4), shiftKey: !!(mask & 8) },
          mac,
        );
        if (result.kind === 'ok') texts.add(result.accelerator);
      }
    }
  }
  return [...texts].sort();
}

describe('the shared shortcut fixture', () => {
  if (process.env.QUORVANE_WRITE_FIXTURES === '1') {
    writeFileSync(
      FIXTURE,
      JSON.stringify(
        { defaults: HOTKEY_ACTIONS.map((a) => ({ id: a.id, text: a.default })), captured: producibleTexts() },
        null,
        1,
      ) + '\n',
    );
  }
  const fixture = JSON.parse(readFileSync(FIXTURE, 'utf8')) as {
    defaults: { id: string; text: string }[];
    captured: string[];
  };

  it('holds the fourteen actions with the defaults of the page table, in order', () => {
    expect(fixture.defaults).toEqual(HOTKEY_ACTIONS.map((a) => ({ id: a.id, text: a.default })));
    expect(Object.entries(defaultHotkeys)).toEqual(fixture.defaults.map((d) => [d.id, d.text]));
  });

  it('lists exactly the texts the capture can produce', () => {
    expect(fixture.captured).toEqual(producibleTexts());
  });
});
