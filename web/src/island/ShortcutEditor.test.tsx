// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import type { FakeHost } from '../host/fakeHost';
import { defaultHotkeys } from '../lib/hotkeys';
import { settingsStore } from '../lib/settings-store';
import { CAPTURING_NOTE, IDLE_NOTE, ShortcutEditor } from './ShortcutEditor';
import { installIslandHost } from './testing';

let host: FakeHost;
const stylesheet = (name: string) => readFileSync(resolve(__dirname, '../styles', name), 'utf8');
const islandCss = stylesheet('IslandApp.css');
const globalsCss = stylesheet('globals.css');

beforeEach(() => {
  localStorage.clear();
  settingsStore.getState().setHotkeys({ ...defaultHotkeys });
  host = installIslandHost();
});

afterEach(cleanup);

const flush = () => act(async () => {});
const note = () => screen.getByTestId('editor-note').textContent;
const rowButton = (label: string) => screen.getByRole('button', { name: `Change shortcut for ${label}` });
const locks = () => host.invoked('island_set_locked').map((c) => c.args.locked);
const stored = () => settingsStore.getState().hotkeys;

function key(code: string, mods = '', keyName = 'x') {
  fireEvent.keyDown(window, {
    code,
    key: keyName,
    ctrlKey: mods.includes('ctrl'),
    altKey: mods.includes('alt'),
    shiftKey: mods.includes('shift'),
    metaKey: mods.includes('meta'),
  });
}

async function openAndCapture(label: string) {
  render(<ShortcutEditor onBack={() => {}} />);
  await flush();
  fireEvent.click(rowButton(label));
  await flush();
}

describe('ShortcutEditor', () => {
  it('opens with the host registering the stored table again and shows its problems', async () => {
    host.on('resume_hotkeys', () => [{ action: 'record', message: 'Held by another program' }]);
    render(<ShortcutEditor onBack={() => {}} />);
    await flush();
    expect(note()).toBe(IDLE_NOTE);
    expect(screen.getByTitle('Held by another program').textContent).toBe('Held by another program');
  });

  it('captures a new combination, stores it, registers it and shows its caps', async () => {
    await openAndCapture('Clear answers');
    expect(note()).toBe(CAPTURING_NOTE);
    expect(rowButton('Clear answers').textContent).toBe('Press keys…');
    expect(host.calls.map((c) => c.cmd)).toEqual(
      expect.arrayContaining(['suspend_hotkeys', 'island_set_locked', 'plugin:window|set_focus']),
    );
    expect(locks()).toEqual([true]);

    key('ControlLeft', 'ctrl', 'Control');
    expect(note()).toBe(CAPTURING_NOTE);
    key('KeyK', 'ctrl shift');
    await flush();
    expect(stored().clear_chat).toBe('CommandOrControl+Shift+K');
    expect(host.invoked('update_hotkeys').at(-1)!.args).toEqual({ config: stored() });
    expect(locks()).toEqual([true, false]);
    expect(note()).toBe(IDLE_NOTE);
    expect(screen.getByLabelText('Ctrl Shift K')).toBeTruthy();
  });

  it('refuses a combination another action holds and keeps capturing', async () => {
    await openAndCapture('Listen');
    key('Digit2', 'ctrl');
    expect(note()).toBe('Already used by “Capture screenshot”. Try another combination.');
    expect(rowButton('Listen').textContent).toBe('Press keys…');
    // The action's own current combination is accepted.
    key('Digit3', 'ctrl');
    await flush();
    expect(stored().record).toBe('CommandOrControl+3');
    expect(host.invoked('update_hotkeys')).toHaveLength(1);
  });

  it.each([
    ['a letter alone', 'KeyK', '', 'Add a modifier (Ctrl Alt Shift).'],
    ['Shift with a letter', 'KeyK', 'shift', 'Shift alone would block typing — add another modifier.'],
    ['a keypad key', 'Numpad1', 'ctrl', "That key can't be used in a shortcut."],
  ])('%s shows the capture message and keeps capturing', async (_name, code, mods, message) => {
    await openAndCapture('Quit');
    key(code, mods);
    expect(note()).toBe(message);
    expect(rowButton('Quit').textContent).toBe('Press keys…');
    expect(locks()).toEqual([true]);
  });

  it.each([
    ['Escape', () => key('Escape', '', 'Escape')],
    ['the window losing focus', () => fireEvent.blur(window)],
  ])('%s ends the capture with nothing stored and the old shortcuts back', async (_name, end) => {
    await openAndCapture('Quit');
    const resumes = host.invoked('resume_hotkeys').length;
    act(end);
    await flush();
    expect(stored()).toEqual(defaultHotkeys);
    expect(host.invoked('resume_hotkeys').length).toBe(resumes + 1);
    expect(host.invoked('update_hotkeys')).toHaveLength(0);
    expect(locks()).toEqual([true, false]);
  });

  it('Backspace alone clears the action', async () => {
    await openAndCapture('Quit');
    key('Backspace');
    await flush();
    expect(stored().quit).toBe('');
    expect(rowButton('Quit').textContent).toContain('Not set');
    expect(host.invoked('update_hotkeys').at(-1)!.args.config).toMatchObject({ quit: '' });
  });

  it('ignores a click on another row while capturing', async () => {
    await openAndCapture('Quit');
    fireEvent.click(rowButton('Listen'));
    await flush();
    expect(host.invoked('suspend_hotkeys')).toHaveLength(1);
    expect(rowButton('Listen').textContent).not.toBe('Press keys…');
  });

  it('Reset during a capture stores the defaults, registers them and unlocks', async () => {
    settingsStore.getState().setHotkeys({ ...defaultHotkeys, quit: 'F12' });
    host.on('update_hotkeys', () => [{ action: 'scroll_up', message: 'Same keys as Scroll down' }]);
    await openAndCapture('Quit');
    fireEvent.click(screen.getByRole('button', { name: 'Reset' }));
    await flush();
    expect(stored()).toEqual(defaultHotkeys);
    expect(host.invoked('update_hotkeys').at(-1)!.args).toEqual({ config: defaultHotkeys });
    expect(locks()).toEqual([true, false]);
    expect(note()).toBe(IDLE_NOTE);
    expect(screen.getByTitle('Same keys as Scroll down')).toBeTruthy();
    // The capture's key listener is gone.
    key('KeyK', 'ctrl');
    expect(stored()).toEqual(defaultHotkeys);
  });

  it('Reset outside a capture sends no unlock', async () => {
    render(<ShortcutEditor onBack={() => {}} />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Reset' }));
    await flush();
    expect(locks()).toEqual([]);
  });

  it('leaving during a capture registers the shortcuts again and unlocks', async () => {
    await openAndCapture('Quit');
    const resumes = host.invoked('resume_hotkeys').length;
    cleanup();
    expect(host.invoked('resume_hotkeys').length).toBe(resumes + 1);
    expect(locks()).toEqual([true, false]);
  });

  it('a capture that ends while the host is still suspending does not lock the island', async () => {
    let suspended!: () => void;
    host.on('suspend_hotkeys', () => new Promise<null>((r) => (suspended = () => r(null))));
    render(<ShortcutEditor onBack={() => {}} />);
    await flush();
    fireEvent.click(rowButton('Quit'));
    key('Escape', '', 'Escape');
    await act(async () => suspended());
    expect(locks()).toEqual([false]);
    expect(host.invoked('plugin:window|set_focus')).toHaveLength(0);
  });

  it('a failed registration empties the problems and keeps the stored table', async () => {
    host.on('resume_hotkeys', () => [{ action: 'quit', message: 'Taken' }]);
    host.on('update_hotkeys', () => {
      throw 'shortcut facility unavailable';
    });
    await openAndCapture('Quit');
    expect(screen.getByTitle('Taken')).toBeTruthy();
    key('KeyQ', 'ctrl shift');
    await flush();
    expect(stored().quit).toBe('CommandOrControl+Shift+Q');
    expect(screen.queryByTitle('Taken')).toBeNull();
  });

  it('brings the note into view each time a capture changes it, repeats included', async () => {
    const scrolled: Element[] = [];
    // jsdom lays nothing out; what matters is which element is scrolled to, and when.
    Element.prototype.scrollIntoView = vi.fn(function (this: Element) {
      scrolled.push(this);
    });
    onTestFinished(() => {
      delete (Element.prototype as Partial<Element>).scrollIntoView;
    });
    render(<ShortcutEditor onBack={() => {}} />);
    await flush();
    const noteLine = screen.getByTestId('editor-note');
    expect(scrolled).toEqual([]);
    fireEvent.click(rowButton('Quit'));
    await flush();
    expect(scrolled).toEqual([noteLine]);
    key('KeyK');
    key('Digit2', 'ctrl');
    key('Digit2', 'ctrl');
    expect(note()).toBe('Already used by “Capture screenshot”. Try another combination.');
    expect(scrolled).toEqual([noteLine, noteLine, noteLine, noteLine]);
    // A modifier alone changes nothing, and the end of the capture scrolls nowhere.
    key('ControlLeft', 'ctrl', 'Control');
    key('Escape', '', 'Escape');
    await flush();
    expect(scrolled).toHaveLength(4);
  });

  describe('a problem under its action', () => {
    const long = 'Ctrl+Alt+Shift+F12 is held by another program on this display, so it was not registered';
    let sheet: HTMLStyleElement;
    beforeEach(() => {
      sheet = document.createElement('style');
      sheet.textContent = islandCss;
      document.head.appendChild(sheet);
    });
    afterEach(() => {
      sheet.remove();
      document.documentElement.className = '';
    });

    it('is one 11 px line, cut, with the whole text as its tooltip', async () => {
      host.on('resume_hotkeys', () => [{ action: 'quit', message: long }]);
      render(<ShortcutEditor onBack={() => {}} />);
      await flush();
      const line = screen.getByTitle(long);
      expect(line.textContent).toBe(long);
      const style = getComputedStyle(line);
      expect([style.whiteSpace, style.overflow, style.textOverflow, style.fontSize]).toEqual([
        'nowrap',
        'hidden',
        'ellipsis',
        '11px',
      ]);
    });

    // The panel's own colour is what the line is drawn on.
    it.each(['dark', 'light'])('reads at 4.5:1 or more in the %s theme', async (theme) => {
      host.on('resume_hotkeys', () => [{ action: 'quit', message: long }]);
      document.documentElement.className = theme;
      render(<ShortcutEditor onBack={() => {}} />);
      await flush();
      const amber = getComputedStyle(screen.getByTitle(long)).color;
      expect(contrast(amber, themeVariable(theme, '--material-strong'))).toBeGreaterThanOrEqual(4.5);
    });
  });

  it('Back calls its handler', async () => {
    let backs = 0;
    render(<ShortcutEditor onBack={() => backs++} />);
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    expect(backs).toBe(1);
  });
});

/** A variable of one theme's set in the page stylesheet, read from its text: the sheet also holds
 * rules that the test's CSS engine cannot read. */
function themeVariable(theme: string, name: string): string {
  const selector = theme === 'light' ? ':root.light' : ':root.dark';
  const block = new RegExp(`${selector.replace('.', '\\.')}[^{]*\\{([^}]*)\\}`).exec(globalsCss)?.[1] ?? '';
  const value = new RegExp(`${name}:\\s*([^;]+);`).exec(block)?.[1];
  if (!value) throw new Error(`no ${name} in the ${theme} theme`);
  return value.trim();
}

function channels(colour: string): number[] {
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(colour)?.[1];
  if (hex) return hex.length === 3 ? [...hex].map((c) => parseInt(c + c, 16)) : [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
  const rgb = /^rgba?\((\d+),\s*(\d+),\s*(\d+)/.exec(colour);
  if (rgb) return rgb.slice(1, 4).map(Number);
  throw new Error(`not a colour this test reads: ${colour}`);
}

// Relative luminance and contrast ratio as the web's accessibility guidelines define them.
function luminance(colour: string): number {
  const [r, g, b] = channels(colour).map((c) => {
    const v = c / 255;
    return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}
