import { create } from 'zustand';
import { persist } from 'zustand/middleware';
import { dataOnly, isRecord, jsonStorage, reloadOnStorageEvent } from './persist-storage';

export interface Account {
  email?: string;
  name?: string;
  accountKey?: string;
  [member: string]: unknown;
}

export interface AuthData {
  token: string | null;
  account: Account | null;
}

export interface AuthState extends AuthData {
  setSession(token: string, account: Account | null): void;
  setAccount(account: Account | null): void;
  signOutLocal(): void;
}

export const AUTH_STORE_NAME = 'quorvane-auth';
export const AUTH_STORE_VERSION = 2;

// Fields of the wrong type fall back to null; other stored members are kept as stored.
function sanitizeAuth(stored: unknown): Partial<AuthData> {
  if (!isRecord(stored)) return {};
  const out: Record<string, unknown> = { ...stored };
  if ('token' in out && !(typeof out.token === 'string' && out.token !== '') && out.token !== null) out.token = null;
  if ('account' in out && !isRecord(out.account) && out.account !== null) out.account = null;
  return out as Partial<AuthData>;
}

export const authStore = create<AuthState>()(
  persist(
    (set) => ({
      token: null,
      account: null,
      setSession: (token, account) => set({ token, account }),
      setAccount: (account) => set({ account }),
      signOutLocal: () => set({ token: null, account: null }),
    }),
    {
      name: AUTH_STORE_NAME,
      version: AUTH_STORE_VERSION,
      storage: jsonStorage<Partial<AuthState>>(),
      partialize: (state) => dataOnly(state),
      // A session from any other format is dropped: the user signs in again.
      migrate: () => ({ token: null, account: null }),
      merge: (stored, current) => ({ ...current, ...sanitizeAuth(stored) }),
    },
  ),
);

reloadOnStorageEvent(AUTH_STORE_NAME, () => authStore.persist.rehydrate());

/** The session token held now, or null. */
export function currentToken(): string | null {
  return authStore.getState().token;
}
