import { create } from 'zustand';
import { persist } from 'zustand/middleware';
import { defaultHotkeys, type HotkeyConfig } from './hotkeys';
import { dataOnly, isRecord, jsonStorage, reloadOnStorageEvent } from './persist-storage';

export type Theme = 'dark' | 'light' | (string & {});

export interface SettingsData {
  theme: Theme;
  opacity: number;
  answerLanguage: string;
  language: string;
  mode: string;
  customPrompt: string;
  hotkeys: HotkeyConfig;
}

export interface SettingsState extends SettingsData {
  setTheme(theme: Theme): void;
  setOpacity(opacity: number): void;
  setAnswerLanguage(answerLanguage: string): void;
  setLanguage(language: string): void;
  setMode(mode: string): void;
  setCustomPrompt(customPrompt: string): void;
  setHotkeys(hotkeys: HotkeyConfig): void;
}

export const SETTINGS_STORE_NAME = 'quorvane-settings';
export const SETTINGS_STORE_VERSION = 7;

export const SETTINGS_DEFAULTS: Readonly<Omit<SettingsData, 'hotkeys'>> = {
  theme: 'dark',
  opacity: 0.8,
  answerLanguage: 'English',
  language: 'python',
  mode: 'coding',
  customPrompt: '',
};

export const LEGACY_SETTINGS_KEYS = [
  'claudeApiKey',
  'grokApiKey',
  'sttApiKey',
  'sttBaseUrl',
  'sttModel',
  'provider',
  'useProxy',
  'proxyBaseUrl',
  'installId',
  'account',
  'claudeModel',
  'difficulty',
] as const;

function renameIfExactly(hotkeys: Record<string, unknown>, id: string, from: string, to: string): void {
  if (hotkeys[id] === from) hotkeys[id] = to;
}

/** Brings a settings state stored under another version to the current format. */
export function migrateSettings(stored: unknown, version: number): Record<string, unknown> {
  const state: Record<string, unknown> = isRecord(stored) ? { ...stored } : {};
  for (const key of LEGACY_SETTINGS_KEYS) delete state[key];
  if (version < 5) delete state.hotkeys;
  if (isRecord(state.hotkeys)) {
    const hotkeys = { ...state.hotkeys };
    if (version < 6) {
      renameIfExactly(hotkeys, 'move_chat_left', 'CommandOrControl+Alt+Left', 'CommandOrControl+Left');
      renameIfExactly(hotkeys, 'move_chat_right', 'CommandOrControl+Alt+Right', 'CommandOrControl+Right');
    }
    if (version < 7) renameIfExactly(hotkeys, 'clear_chat', 'CommandOrControl+Alt+K', 'CommandOrControl+/');
    state.hotkeys = hotkeys;
  }
  return state;
}

// A field of the wrong type keeps the value the store has now; only the valid ones are taken.
function sanitizeSettings(stored: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(stored)) {
    if (key === 'hotkeys') continue;
    if (key === 'opacity') {
      if (typeof value === 'number' && Number.isFinite(value)) out.opacity = value;
      continue;
    }
    if (key in SETTINGS_DEFAULTS) {
      if (typeof value === 'string') out[key] = value;
      continue;
    }
    if (typeof value !== 'function') out[key] = value;
  }
  return out;
}

function mergeHotkeys(stored: unknown): HotkeyConfig {
  const merged: HotkeyConfig = { ...defaultHotkeys };
  if (isRecord(stored)) {
    for (const [id, text] of Object.entries(stored)) if (typeof text === 'string') merged[id] = text;
  }
  return merged;
}

export const settingsStore = create<SettingsState>()(
  persist(
    (set) => ({
      ...SETTINGS_DEFAULTS,
      hotkeys: { ...defaultHotkeys },
      setTheme: (theme) => set({ theme }),
      setOpacity: (opacity) => set({ opacity }),
      setAnswerLanguage: (answerLanguage) => set({ answerLanguage }),
      setLanguage: (language) => set({ language }),
      setMode: (mode) => set({ mode }),
      setCustomPrompt: (customPrompt) => set({ customPrompt }),
      setHotkeys: (hotkeys) => set({ hotkeys }),
    }),
    {
      name: SETTINGS_STORE_NAME,
      version: SETTINGS_STORE_VERSION,
      storage: jsonStorage<Partial<SettingsState>>(),
      partialize: (state) => dataOnly(state),
      migrate: (stored, version) => migrateSettings(stored, version) as Partial<SettingsState>,
      // The stored shortcuts overlay the defaults, never the page's current table, so an action
      // missing from the entry gets its default.
      merge: (stored, current) => {
        const record = isRecord(stored) ? stored : {};
        return {
          ...current,
          ...sanitizeSettings(record),
          hotkeys: mergeHotkeys(record.hotkeys),
        } as SettingsState;
      },
    },
  ),
);

reloadOnStorageEvent(SETTINGS_STORE_NAME, () => settingsStore.persist.rehydrate());
