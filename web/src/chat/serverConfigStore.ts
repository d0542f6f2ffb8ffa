import { create } from 'zustand';
import { persist } from 'zustand/middleware';
import { apiRequest } from '../lib/account';
import { dataOnly, isRecord, jsonStorage } from '../lib/persist-storage';

export const SERVER_CONFIG_STORE_NAME = 'quorvane-server-config';
export const DEFAULT_DIFFICULTY = 'medium';

export interface ServerConfigState {
  difficulty: string;
  [member: string]: unknown;
  set(values: Record<string, unknown>): void;
}

// A stored or served `difficulty` that is not a usable word would end up in the question prompt.
function usable(values: Record<string, unknown>): Record<string, unknown> {
  const out = { ...values };
  if ('difficulty' in out && !(typeof out.difficulty === 'string' && out.difficulty.trim())) delete out.difficulty;
  delete out.set;
  return out;
}

export const serverConfigStore = create<ServerConfigState>()(
  persist(
    (set) => ({
      difficulty: DEFAULT_DIFFICULTY,
      set: (values) => set(usable(values)),
    }),
    {
      name: SERVER_CONFIG_STORE_NAME,
      version: 0,
      storage: jsonStorage<Partial<ServerConfigState>>(),
      partialize: (state) => dataOnly(state),
      merge: (stored, current) => ({ ...current, ...(isRecord(stored) ? usable(stored) : {}) }),
    },
  ),
);

/** Fetches the service's page settings; any failure keeps the values already held. */
export async function loadServerConfig(): Promise<void> {
  try {
    const reply = await apiRequest<unknown>('/config');
    // Only an object can be merged; anything else is not a configuration.
    if (isRecord(reply)) serverConfigStore.getState().set(reply);
  } catch {
    // The last known settings stay in force.
  }
}
