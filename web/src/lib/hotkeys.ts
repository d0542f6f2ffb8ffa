// The shortcut action table and the turning of key presses into shortcut texts. The texts produced
// here are the ones the host parses, so tests/fixtures/hotkeys.json pins both sides to one list.

export type HotkeyActionId =
  | 'explain_screen'
  | 'send_screenshots'
  | 'record'
  | 'clear_screenshots'
  | 'clear_chat'
  | 'new_question'
  | 'submit_answer'
  | 'scroll_up'
  | 'scroll_down'
  | 'toggle_visibility'
  | 'toggle_interactability'
  | 'move_chat_left'
  | 'move_chat_right'
  | 'quit';

export type HotkeyGroup = 'Assist' | 'Practice' | 'Chat' | 'Window';

export interface HotkeyAction {
  id: HotkeyActionId;
  label: string;
  group: HotkeyGroup;
  default: string;
}

/** Action id to shortcut text; "" means not set. */
export type HotkeyConfig = Record<string, string>;

export const HOTKEY_ACTIONS: readonly HotkeyAction[] = [
  { id: 'explain_screen', label: 'Capture screenshot', group: 'Assist', default: 'CommandOrControl+2' },
  { id: 'send_screenshots', label: 'Send to AI', group: 'Assist', default: 'CommandOrControl+Enter' },
  { id: 'record', label: 'Listen', group: 'Assist', default: 'CommandOrControl+3' },
  { id: 'clear_screenshots', label: 'Clear screenshots', group: 'Assist', default: 'CommandOrControl+Alt+Backspace' },
  { id: 'clear_chat', label: 'Clear answers', group: 'Assist', default: 'CommandOrControl+/' },
  { id: 'new_question', label: 'New question', group: 'Practice', default: 'CommandOrControl+4' },
  { id: 'submit_answer', label: 'Get feedback', group: 'Practice', default: 'CommandOrControl+5' },
  { id: 'scroll_up', label: 'Scroll up', group: 'Chat', default: 'CommandOrControl+Alt+Up' },
  { id: 'scroll_down', label: 'Scroll down', group: 'Chat', default: 'CommandOrControl+Alt+Down' },
  { id: 'toggle_visibility', label: 'Hide / show', group: 'Window', default: 'CommandOrControl+1' },
  { id: 'toggle_interactability', label: 'Click-through', group: 'Window', default: 'CommandOrControl+9' },
  { id: 'move_chat_left', label: 'Move chat left', group: 'Window', default: 'CommandOrControl+Left' },
  { id: 'move_chat_right', label: 'Move chat right', group: 'Window', default: 'CommandOrControl+Right' },
  { id: 'quit', label: 'Quit', group: 'Window', default: 'CommandOrControl+Alt+Q' },
];

export const HOTKEY_GROUPS: readonly HotkeyGroup[] = ['Assist', 'Practice', 'Chat', 'Window'];

export const defaultHotkeys: Readonly<Record<HotkeyActionId, string>> = Object.freeze(
  Object.fromEntries(HOTKEY_ACTIONS.map((a) => [a.id, a.default])) as Record<HotkeyActionId, string>,
);

export const isMac: boolean =
  typeof navigator !== 'undefined' && /Mac|iPhone|iPod|iPad/i.test(navigator.platform ?? '');

export const KEY_NAMES: Readonly<Record<string, string>> = {
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
  Backspace: 'Backspace',
  Delete: 'Delete',
  Enter: 'Enter',
  Space: 'Space',
  Tab: 'Tab',
  Home: 'Home',
  End: 'End',
  PageUp: 'PageUp',
  PageDown: 'PageDown',
  BracketLeft: '[',
  BracketRight: ']',
  Slash: '/',
  Backslash: '\\',
  Comma: ',',
  Period: '.',
  Semicolon: ';',
  Quote: "'",
  Minus: '-',
  Equal: '=',
  Backquote: '`',
};

export const KEY_SYMBOLS: Readonly<Record<string, string>> = {
  Up: '↑',
  Down: '↓',
  Left: '←',
  Right: '→',
  Backspace: '⌫',
  Delete: '⌦',
  Enter: '↩',
  Return: '↩',
  Space: 'Space',
  Tab: '⇥',
  '/': '/',
};

export function keyFromCode(code: string): string | undefined {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^F([0-9]{1,2})$/.exec(code);
  if (m) {
    const n = Number(m[1]);
    return n >= 1 && n <= 24 && String(n) === m[1] ? code : undefined;
  }
  return Object.prototype.hasOwnProperty.call(KEY_NAMES, code) ? KEY_NAMES[code] : undefined;
}

export interface KeyPress {
  code: string;
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export type CaptureResult =
  | { kind: 'pending' }
  | { kind: 'cancel' }
  | { kind: 'clear' }
  | { kind: 'invalid'; message: string }
  | { kind: 'ok'; accelerator: string };

const MODIFIER_KEYS = new Set(['Meta', 'Control', 'Alt', 'Shift', 'OS']);
export const UNUSABLE_KEY = "That key can't be used in a shortcut.";
export const SHIFT_ALONE = 'Shift alone would block typing — add another modifier.';

export function addModifierText(mac: boolean = isMac): string {
  return `Add a modifier (${mac ? '⌘ ⌥ ⌃ ⇧' : 'Ctrl Alt Shift'}).`;
}

export function captureAccelerator(event: KeyPress, mac: boolean = isMac): CaptureResult {
  const modifiers: string[] = [];
  if (mac) {
    if (event.metaKey) modifiers.push('CommandOrControl');
    if (event.ctrlKey) modifiers.push('Control');
  } else {
    if (event.ctrlKey) modifiers.push('CommandOrControl');
    if (event.metaKey) modifiers.push('Super');
  }
  if (event.altKey) modifiers.push('Alt');
  if (event.shiftKey) modifiers.push('Shift');

  if (MODIFIER_KEYS.has(event.key)) return { kind: 'pending' };
  if (event.code === 'Escape' && modifiers.length === 0) return { kind: 'cancel' };
  if ((event.code === 'Backspace' || event.code === 'Delete') && modifiers.length === 0) return { kind: 'clear' };

  const key = keyFromCode(event.code);
  if (key === undefined) return { kind: 'invalid', message: UNUSABLE_KEY };
  const functionKey = /^F[0-9]+$/.test(key);
  if (modifiers.length === 0 && !functionKey) return { kind: 'invalid', message: addModifierText(mac) };
  if (modifiers.length === 1 && modifiers[0] === 'Shift' && !functionKey) {
    return { kind: 'invalid', message: SHIFT_ALONE };
  }
  return { kind: 'ok', accelerator: [...modifiers, key].join('+') };
}

export function acceleratorParts(text: string | null | undefined, mac: boolean = isMac): string[] {
  if (!text) return [];
  const pieces = text.split('+').filter((p) => p !== '');
  if (pieces.length === 0) return [];
  const key = pieces[pieces.length - 1];
  const mods = pieces.slice(0, -1).map((piece) => {
    switch (piece.toLowerCase()) {
      case 'commandorcontrol':
      case 'cmdorctrl':
      case 'command':
      case 'cmd':
        return mac ? '⌘' : 'Ctrl';
      case 'control':
      case 'ctrl':
        return mac ? '⌃' : 'Ctrl';
      case 'alt':
      case 'option':
        return mac ? '⌥' : 'Alt';
      case 'shift':
        return mac ? '⇧' : 'Shift';
      case 'super':
        return 'Win';
      default:
        return piece;
    }
  });
  const cap = Object.prototype.hasOwnProperty.call(KEY_SYMBOLS, key) ? KEY_SYMBOLS[key] : key.toUpperCase();
  return [...mods, cap];
}
