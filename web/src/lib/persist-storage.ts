import type { PersistStorage, StorageValue } from 'zustand/middleware';

// Local storage can be missing (plain Node) or refuse access; the stores then live in memory for
// the session rather than failing to load.
const memory = new Map<string, string>();

function backing(): Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> {
  try {
    if (typeof localStorage !== 'undefined' && localStorage) return localStorage;
  } catch {
    // Access itself can throw when storage is disabled.
  }
  return {
    getItem: (k) => memory.get(k) ?? null,
    setItem: (k, v) => void memory.set(k, String(v)),
    removeItem: (k) => void memory.delete(k),
  };
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/**
 * JSON storage for the persisted stores. An entry whose `state` is not an object reads as absent.
 * An entry that is not JSON fails the load: the store keeps the state it has and does not count as
 * loaded, and its next change overwrites the damaged entry.
 */
export function jsonStorage<S>(): PersistStorage<S> {
  return {
    getItem(name) {
      let raw: string | null;
      try {
        raw = backing().getItem(name);
      } catch {
        return null;
      }
      if (raw === null) return null;
      let parsed: unknown;
      try {
        parsed = JSON.parse(raw);
      } catch {
        console.warn(`Quorvane: stored ${name} is not valid JSON; keeping the current state`);
        throw new Error(`stored ${name} is not valid JSON`);
      }
      if (!isRecord(parsed) || !isRecord(parsed.state)) {
        console.warn(`Quorvane: stored ${name} has no state object; using defaults`);
        return null;
      }
      return parsed as unknown as StorageValue<S>;
    },
    setItem(name, value) {
      try {
        backing().setItem(name, JSON.stringify(value));
      } catch (err) {
        console.error(`Quorvane: could not store ${name}:`, err);
      }
    },
    removeItem(name) {
      try {
        backing().removeItem(name);
      } catch {
        // Nothing to remove from a storage we cannot reach.
      }
    },
  };
}

/** The data fields of a store state: what is written to storage (actions are left out). */
export function dataOnly<T extends object>(state: T): Partial<T> {
  return Object.fromEntries(Object.entries(state).filter(([, v]) => typeof v !== 'function')) as Partial<T>;
}

/**
 * Loads a store again when another page of the origin changes its entry. The browser raises the
 * event only in the other pages, and a reload writes nothing back unless it migrated, so pages do
 * not echo each other's writes.
 */
export function reloadOnStorageEvent(name: string, reload: () => Promise<void>): void {
  if (typeof window === 'undefined' || typeof window.addEventListener !== 'function') return;
  window.addEventListener('storage', (event) => {
    if (event.key === name) void reload();
  });
}
