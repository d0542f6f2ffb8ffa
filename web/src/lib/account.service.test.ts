// @vitest-environment jsdom
// The service client against the real local service on loopback.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, type FakeHost } from '../host/fakeHost';
import {
  NO_SERVICE_REASON,
  SERVICE_BIN,
  startLocalService,
  waitUntil,
  type LocalService,
} from '../../tests/support/localService';
import {
  ApiError,
  apiRequest,
  deviceSignIn,
  logout,
  refreshAccount,
  setBaseUrls,
  SIGN_IN_EXPIRED,
  SIGN_IN_TIMED_OUT,
  UNREACHABLE_TEXT,
} from './account';
import { authStore } from './auth-store';

if (!SERVICE_BIN) console.warn(NO_SERVICE_REASON);

const FAST = { pollMs: 40 };

describe.skipIf(!SERVICE_BIN)('service client against the local service', () => {
  let service: LocalService;
  let host: FakeHost;
  let opened: string[];

  beforeAll(async () => {
    service = await startLocalService();
  });
  afterAll(async () => {
    await service?.stop();
  });

  beforeEach(async () => {
    await service.control('reset');
    setBaseUrls(service.url);
    localStorage.clear();
    authStore.getState().signOutLocal();
    opened = [];
    host = installFakeHost('login');
    host.on('plugin:opener|open_url', (args) => void opened.push(String(args.url)));
    host.on('sign_out', () => {
      authStore.getState().signOutLocal();
      return null;
    });
  });
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  const polls = async () => (await service.requests()).filter((r) => r.path === '/auth/desktop/poll');

  // The "browser": loads the page the client opened and submits its confirmation form, as a
  // browser does (from the page's own origin, with the page's token).
  async function answerInBrowser(action: 'confirm' | 'deny') {
    const code = new URL(opened[0]).searchParams.get('code')!;
    const page = await (await fetch(opened[0])).text();
    const token = /name="token" value="([0-9a-f]+)"/.exec(page)?.[1] ?? '';
    const res = await fetch(`${service.url}/device/confirm`, {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded', origin: service.url },
      body: new URLSearchParams({ code, action, token }).toString(),
    });
    expect(res.status).toBe(200);
  }

  async function signIn(): Promise<string> {
    await deviceSignIn(() => {}, new AbortController().signal, FAST);
    return authStore.getState().token!;
  }

  it('signs in after pending rounds, then uses the session, then logs out', async () => {
    await service.control('config', { autoConfirm: false });
    authStore.getState().setSession('stale-token', null);
    const codes: string[] = [];
    const done = deviceSignIn((c) => codes.push(c), new AbortController().signal, FAST);
    await waitUntil(async () => (await polls()).length >= 3);
    expect((await polls()).every((p) => p.status === 202)).toBe(true);
    await answerInBrowser('confirm');
    await done;

    const { token, account } = authStore.getState();
    expect(token).toMatch(/\S{16,}/);
    expect(token).not.toBe('stale-token');
    expect(account?.email).toEqual(expect.any(String));
    expect(codes).toHaveLength(1);
    expect(opened[0]).toBe(`${service.url}/device?code=${codes[0]}`);
    // The poll never carries the session, even while one was held.
    expect((await polls()).some((p) => 'x-quorvane-session' in p.headers)).toBe(false);

    const fresh = await refreshAccount();
    expect(fresh?.email).toBe(account?.email);
    const log = await service.requests();
    const get = log.find((r) => r.path === '/account')!;
    expect(get.status).toBe(200);
    expect('content-type' in get.headers).toBe(false);

    await logout();
    expect(host.invoked('sign_out')).toHaveLength(1);
    expect(authStore.getState().token).toBeNull();
    const out = (await service.requests()).find((r) => r.path === '/auth/logout')!;
    expect(out.status).toBe(200);
    // The logged-out token no longer opens the account.
    authStore.getState().setSession(token!, null);
    expect(await refreshAccount()).toBeNull();
  });

  it('rejects with the expiry text when the browser refuses the code', async () => {
    await service.control('config', { autoConfirm: false });
    const done = deviceSignIn(() => {}, new AbortController().signal, FAST);
    // Held from the start: the poll may see the refusal before answerInBrowser returns.
    const refused = expect(done).rejects.toThrow(SIGN_IN_EXPIRED);
    await waitUntil(() => opened.length === 1);
    await answerInBrowser('deny');
    await refused;
    expect(authStore.getState().token).toBeNull();
  });

  it('times out at once when the attempt has already expired, after showing the code', async () => {
    await service.control('config', { autoConfirm: false, signInTtlMs: 0 });
    const codes: string[] = [];
    await expect(deviceSignIn((c) => codes.push(c), new AbortController().signal, FAST)).rejects.toThrow(
      SIGN_IN_TIMED_OUT,
    );
    expect(codes).toHaveLength(1);
    expect(opened).toHaveLength(1);
    expect(await polls()).toEqual([]);
  });

  it('an abort during the wait resolves without polling or storing', async () => {
    const control = new AbortController();
    await deviceSignIn(() => control.abort(), control.signal, FAST);
    expect(authStore.getState().token).toBeNull();
    expect(await polls()).toEqual([]);
  });

  it('Cancel wins over a poll already on its way that the service confirms', async () => {
    const control = new AbortController();
    const realFetch = globalThis.fetch;
    vi.stubGlobal('fetch', (input: RequestInfo | URL, init?: RequestInit) => {
      const reply = realFetch(input, init);
      if (String(input).endsWith('/auth/desktop/poll')) control.abort();
      return reply;
    });
    await deviceSignIn(() => {}, control.signal, FAST);
    vi.unstubAllGlobals();
    const seen = await polls();
    expect(seen.map((p) => p.status)).toEqual([200]);
    expect(authStore.getState().token).toBeNull();
  });

  it('a success reply without a token is a failure', async () => {
    const realFetch = globalThis.fetch;
    vi.stubGlobal('fetch', async (input: RequestInfo | URL, init?: RequestInit) => {
      const reply = await realFetch(input, init);
      if (!String(input).endsWith('/auth/desktop/poll')) return reply;
      return new Response('{"account":{"email":"x"}}', { status: 200 });
    });
    await expect(deviceSignIn(() => {}, new AbortController().signal, FAST)).rejects.toThrow(/Sign-in failed/);
    expect(authStore.getState().token).toBeNull();
  });

  it('a 401 while signed in starts the host sign-out and still reports the error', async () => {
    await signIn();
    await service.control('revoke-sessions');
    expect(await refreshAccount()).toBeNull();
    await waitUntil(() => host.invoked('sign_out').length === 1);
    expect(authStore.getState().token).toBeNull();
  });

  it('signs out locally when the host cannot be reached', async () => {
    host.on('sign_out', () => {
      throw 'no host';
    });
    await signIn();
    await service.control('revoke-sessions');
    await expect(apiRequest('/account')).rejects.toMatchObject({ status: 401 });
    await waitUntil(() => authStore.getState().token === null);
  });

  it('a 401 while signed out is only an error', async () => {
    const err = await apiRequest('/account').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).status).toBe(401);
    expect((err as ApiError).message).not.toBe('Request failed (401)');
    expect(host.invoked('sign_out')).toHaveLength(0);
  });

  it('a late 401 for a session that was replaced meanwhile leaves the new one alone', async () => {
    const old = await signIn();
    await service.control('revoke-sessions');
    authStore.getState().setSession(old, null);
    const late = refreshAccount();
    // Another page signs in while the old request is on its way.
    authStore.getState().setSession('new-session', { email: 'new@x' });
    expect(await late).toBeNull();
    await new Promise((r) => setTimeout(r, 50));
    expect(host.invoked('sign_out')).toHaveLength(0);
    expect(authStore.getState()).toMatchObject({ token: 'new-session', account: { email: 'new@x' } });
  });

  it('a late account reply for an old session is dropped', async () => {
    const token = await signIn();
    authStore.getState().setAccount({ email: 'before' });
    const late = refreshAccount();
    authStore.getState().signOutLocal();
    expect(await late).toBeNull();
    expect(authStore.getState().account).toBeNull();
    expect(token).toBeTruthy();
  });

  it('reads the service error body and sends a content type only with a body', async () => {
    const err = (await apiRequest('/auth/logout').catch((e: unknown) => e)) as ApiError;
    expect(err.status).toBe(405);
    expect(err.message).toBe('Method GET is not allowed on /auth/logout.');
    await apiRequest('/auth/desktop/poll', { method: 'POST', body: '{}' }).catch(() => {});
    const log = await service.requests();
    expect(log.find((r) => r.path === '/auth/desktop/poll')!.headers['content-type']).toBe('application/json');
  });

  it('a full session table refuses the sign-in with the service’s reason, and the session held stays', async () => {
    const held = await signIn();
    const pagesOpened = opened.length;
    const start = () => fetch(`${service.url}/auth/desktop/start`, { method: 'POST' });
    // Another process signs in until the service takes no more sessions.
    const fill = async () => {
      for (let res = await start(); res.status === 200; res = await start()) {
        const { id, secret } = (await res.json()) as { id: string; secret: string };
        await fetch(`${service.url}/auth/desktop/poll`, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ id, secret }),
        });
      }
    };
    try {
      await Promise.all(Array.from({ length: 8 }, fill));
      await expect(deviceSignIn(() => {}, new AbortController().signal, FAST)).rejects.toMatchObject({
        status: 503,
        message: expect.stringMatching(/^Too many sessions are signed in/),
      });
      expect(opened).toHaveLength(pagesOpened);
      expect(authStore.getState().token).toBe(held);
      expect(await refreshAccount()).toMatchObject({ email: 'candidate@quorvane.local' });
    } finally {
      await service.control('revoke-sessions');
    }
  });

  it('an unreachable service gives the connection text with status 0', async () => {
    const closed = await startLocalService();
    await closed.stop();
    setBaseUrls(closed.url);
    await expect(apiRequest('/account')).rejects.toMatchObject({ message: UNREACHABLE_TEXT, status: 0 });
    await expect(deviceSignIn(() => {}, new AbortController().signal, FAST)).rejects.toMatchObject({
      message: UNREACHABLE_TEXT,
    });
    expect(opened).toEqual([]);
  });
});
