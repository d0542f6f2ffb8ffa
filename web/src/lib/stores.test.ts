// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultHotkeys } from './hotkeys';

type Stores = typeof import('./stores');

const AUTH = 'quorvane-auth';
const SETTINGS = 'quorvane-settings';

// Creates the stores afresh, as a page does when it loads, over the given storage entries.
async function loadPage(entries: Record<string, string> = {}): Promise<Stores> {
  localStorage.clear();
  for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  vi.resetModules();
  return import('./stores');
}

const SETTINGS_DATA = {
  theme: 'dark',
  opacity: 0.8,
  answerLanguage: 'English',
  language: 'python',
  mode: 'coding',
  customPrompt: '',
};

function settingsEntry(state: Record<string, unknown>, version: number | string | undefined = 7): string {
  return JSON.stringify(version === undefined ? { state } : { state, version });
}

function data(state: object): Record<string, unknown> {
  return Object.fromEntries(Object.entries(state).filter(([, v]) => typeof v !== 'function'));
}

let writes: [string, string][];

beforeEach(() => {
  writes = [];
  const original = Storage.prototype.setItem;
  vi.spyOn(Storage.prototype, 'setItem').mockImplementation(function (this: Storage, key: string, value: string) {
    writes.push([key, value]);
    original.call(this, key, value);
  });
});

afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
});

describe('first start', () => {
  it('gives the defaults, counts as loaded and writes nothing until the first change', async () => {
    const { authStore, settingsStore } = await loadPage();
    expect(data(authStore.getState())).toEqual({ token: null, account: null });
    expect(data(settingsStore.getState())).toEqual({ ...SETTINGS_DATA, hotkeys: defaultHotkeys });
    expect(authStore.persist.hasHydrated()).toBe(true);
    expect(settingsStore.persist.hasHydrated()).toBe(true);
    expect(writes).toEqual([]);

    settingsStore.getState().setTheme('light');
    expect(localStorage.getItem(SETTINGS)).toBe(
      JSON.stringify({ state: { ...SETTINGS_DATA, theme: 'light', hotkeys: defaultHotkeys }, version: 7 }),
    );
    authStore.getState().setSession('tok-1', { email: 'a@b.c' });
    expect(localStorage.getItem(AUTH)).toBe('{"state":{"token":"tok-1","account":{"email":"a@b.c"}},"version":2}');
  });
});

const customKeys = { ...defaultHotkeys, explain_screen: 'CommandOrControl+Shift+S' };

describe.each([
  {
    name: 'auth of version 1 loads signed out and is written back as version 2',
    key: AUTH,
    stored: '{"state":{"token":"old","account":{"email":"x"}},"version":1}',
    state: { token: null, account: null },
    entry: '{"state":{"token":null,"account":null},"version":2}',
  },
  {
    name: 'auth of a newer version 3 loads signed out too',
    key: AUTH,
    stored: '{"state":{"token":"new","account":null,"extra":1},"version":3}',
    state: { token: null, account: null },
    entry: '{"state":{"token":null,"account":null},"version":2}',
  },
  {
    name: 'auth of version 2 loads as stored without a write',
    key: AUTH,
    stored: '{"state":{"token":"t","account":{"name":"N"}},"version":2}',
    state: { token: 't', account: { name: 'N' } },
    entry: null,
  },
  {
    name: 'an entry without a numeric version loads as stored',
    key: AUTH,
    stored: '{"state":{"token":"t","account":null},"version":"2"}',
    state: { token: 't', account: null },
    entry: null,
  },
  {
    name: 'settings v4: legacy keys dropped, custom shortcuts replaced by the defaults',
    key: SETTINGS,
    stored: settingsEntry({ theme: 'light', claudeApiKey: 'sk-x', provider: 'p', hotkeys: customKeys }, 4),
    state: { ...SETTINGS_DATA, theme: 'light', hotkeys: defaultHotkeys },
    entry: JSON.stringify({ state: { ...SETTINGS_DATA, theme: 'light', hotkeys: defaultHotkeys }, version: 7 }),
  },
  {
    name: 'settings v6: the old clear_chat default moves to Ctrl+/',
    key: SETTINGS,
    stored: settingsEntry({ hotkeys: { clear_chat: 'CommandOrControl+Alt+K' } }, 6),
    state: { ...SETTINGS_DATA, hotkeys: defaultHotkeys },
    entry: JSON.stringify({ state: { ...SETTINGS_DATA, hotkeys: defaultHotkeys }, version: 7 }),
  },
  {
    name: 'settings v6: any other clear_chat is kept',
    key: SETTINGS,
    stored: settingsEntry({ hotkeys: { clear_chat: 'CommandOrControl+Shift+K' } }, 6),
    state: { ...SETTINGS_DATA, hotkeys: { ...defaultHotkeys, clear_chat: 'CommandOrControl+Shift+K' } },
    entry: JSON.stringify({
      state: { ...SETTINGS_DATA, hotkeys: { ...defaultHotkeys, clear_chat: 'CommandOrControl+Shift+K' } },
      version: 7,
    }),
  },
  {
    name: 'settings v5: the old move shortcuts lose their Alt',
    key: SETTINGS,
    stored: settingsEntry(
      { hotkeys: { move_chat_left: 'CommandOrControl+Alt+Left', move_chat_right: 'CommandOrControl+Alt+Right' } },
      5,
    ),
    state: { ...SETTINGS_DATA, hotkeys: defaultHotkeys },
    entry: JSON.stringify({ state: { ...SETTINGS_DATA, hotkeys: defaultHotkeys }, version: 7 }),
  },
  {
    name: 'settings v6: the old move shortcut is a user choice and stays',
    key: SETTINGS,
    stored: settingsEntry({ hotkeys: { move_chat_left: 'CommandOrControl+Alt+Left' } }, 6),
    state: { ...SETTINGS_DATA, hotkeys: { ...defaultHotkeys, move_chat_left: 'CommandOrControl+Alt+Left' } },
    entry: JSON.stringify({
      state: { ...SETTINGS_DATA, hotkeys: { ...defaultHotkeys, move_chat_left: 'CommandOrControl+Alt+Left' } },
      version: 7,
    }),
  },
  {
    name: 'settings of a newer version 8: legacy keys dropped, unknown fields kept and written',
    key: SETTINGS,
    stored: settingsEntry({ mode: 'system', future: [1], installId: 'i', hotkeys: { quit: '' } }, 8),
    state: { ...SETTINGS_DATA, mode: 'system', future: [1], hotkeys: { ...defaultHotkeys, quit: '' } },
    entry: JSON.stringify({
      state: { ...SETTINGS_DATA, mode: 'system', hotkeys: { ...defaultHotkeys, quit: '' }, future: [1] },
      version: 7,
    }),
  },
  {
    name: 'settings v7 without quit: the default quit joins the stored others',
    key: SETTINGS,
    stored: settingsEntry({ opacity: 0.5, hotkeys: { record: 'F8' } }),
    state: { ...SETTINGS_DATA, opacity: 0.5, hotkeys: { ...defaultHotkeys, record: 'F8' } },
    entry: null,
  },
])('$name', ({ key, stored, state, entry }) => {
  it('loads the expected state and writes back the expected entry', async () => {
    const stores = await loadPage({ [key]: stored });
    const store = key === AUTH ? stores.authStore : stores.settingsStore;
    expect(data(store.getState())).toEqual(state);
    expect(store.persist.hasHydrated()).toBe(true);
    expect(localStorage.getItem(key)).toBe(entry ?? stored);
    expect(writes.filter(([k]) => k === key).length).toBe(entry === null ? 1 : 2);
  });
});

describe('damaged entries keep what is valid and leave the store usable', () => {
  it.each([
    ['text that is not JSON', AUTH, '{"state":{"tok', { token: null, account: null }, false],
    ['a state that is not an object', AUTH, '{"state":"x","version":2}', { token: null, account: null }],
    ['JSON null', AUTH, 'null', { token: null, account: null }],
    ['a numeric token', AUTH, '{"state":{"token":42,"account":{"email":"e"}},"version":2}',
      { token: null, account: { email: 'e' } }],
    ['an empty token', AUTH, '{"state":{"token":"","account":null},"version":2}', { token: null, account: null }],
    ['an account that is a list', AUTH, '{"state":{"token":"t","account":[1]},"version":2}',
      { token: 't', account: null }],
    ['settings that are not JSON', SETTINGS, 'garbage', { ...SETTINGS_DATA, hotkeys: defaultHotkeys }, false],
    ['wrongly typed settings fields', SETTINGS,
      settingsEntry({ theme: 5, opacity: '0.3', language: 'go', customPrompt: null, hotkeys: [1, 2] }),
      { ...SETTINGS_DATA, language: 'go', hotkeys: defaultHotkeys }],
    ['a non-finite opacity and shortcut texts of the wrong type', SETTINGS,
      '{"state":{"opacity":1e999,"hotkeys":{"quit":7,"record":"F8"}},"version":7}',
      { ...SETTINGS_DATA, hotkeys: { ...defaultHotkeys, record: 'F8' } }],
  ])('%s', async (_name, key, stored, state, loaded = true) => {
    const stores = await loadPage({ [key]: stored });
    const store = key === AUTH ? stores.authStore : stores.settingsStore;
    expect(data(store.getState())).toEqual(state);
    // An entry that is not JSON fails the load: the store keeps its state and is not loaded.
    expect(store.persist.hasHydrated()).toBe(loaded);
    // The next change replaces the damaged entry with a sound one.
    if (key === AUTH) stores.authStore.getState().setSession('fresh', null);
    else stores.settingsStore.getState().setMode('system');
    expect(() => JSON.parse(localStorage.getItem(key)!)).not.toThrow();
    expect(JSON.parse(localStorage.getItem(key)!).version).toBe(key === AUTH ? 2 : 7);
  });
});

describe('cross-page refresh', () => {
  function storageEvent(key: string) {
    window.dispatchEvent(new StorageEvent('storage', { key }));
  }

  it('follows a sign-in and a sign-out written by another page, without echoing them', async () => {
    const { authStore } = await loadPage();
    const finished = vi.fn();
    authStore.persist.onFinishHydration(finished);

    localStorage.setItem(AUTH, '{"state":{"token":"other","account":{"email":"o@x"}},"version":2}');
    writes = [];
    storageEvent(AUTH);
    expect(authStore.getState().token).toBe('other');
    expect(finished).toHaveBeenCalledTimes(1);

    localStorage.setItem(AUTH, '{"state":{"token":null,"account":null},"version":2}');
    writes = [];
    storageEvent(AUTH);
    expect(authStore.getState().token).toBeNull();
    expect(writes).toEqual([]);
  });

  it('re-reads shortcuts over the defaults, never over the page’s current table', async () => {
    const { settingsStore } = await loadPage();
    settingsStore.getState().setHotkeys({ ...defaultHotkeys, quit: 'F12', record: 'F9' });
    localStorage.setItem(SETTINGS, settingsEntry({ ...SETTINGS_DATA, theme: 'light', hotkeys: { record: 'F8' } }));
    storageEvent(SETTINGS);
    expect(settingsStore.getState().theme).toBe('light');
    expect(settingsStore.getState().hotkeys).toEqual({ ...defaultHotkeys, record: 'F8' });
  });

  it('keeps the page’s state when another page leaves an entry that is not JSON', async () => {
    const { settingsStore } = await loadPage();
    settingsStore.getState().setHotkeys({ ...defaultHotkeys, quit: 'F12' });
    localStorage.setItem(SETTINGS, '{"state":{"theme":');
    writes = [];
    storageEvent(SETTINGS);
    await Promise.resolve();
    expect(settingsStore.getState().hotkeys.quit).toBe('F12');
    expect(settingsStore.persist.hasHydrated()).toBe(false);
    expect(writes).toEqual([]);
  });

  it('ignores changes of other keys', async () => {
    const { authStore } = await loadPage();
    localStorage.setItem(AUTH, '{"state":{"token":"t","account":null},"version":2}');
    storageEvent('quorvane-server-config');
    storageEvent(SETTINGS);
    expect(authStore.getState().token).toBeNull();
  });

  it('migrates an old entry written by another page and writes it back once', async () => {
    const { settingsStore } = await loadPage();
    localStorage.setItem(SETTINGS, settingsEntry({ hotkeys: { clear_chat: 'CommandOrControl+Alt+K' } }, 6));
    writes = [];
    storageEvent(SETTINGS);
    expect(settingsStore.getState().hotkeys.clear_chat).toBe('CommandOrControl+/');
    expect(writes.map(([k]) => k)).toEqual([SETTINGS]);
  });
});
