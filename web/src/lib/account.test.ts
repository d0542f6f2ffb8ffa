// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost } from '../host/fakeHost';
import { apiRequest, BAD_SIGN_IN_PAGE, deviceSignIn, errorText, sessionHeaders, setBaseUrls } from './account';
import { authStore } from './auth-store';

afterEach(() => {
  vi.unstubAllGlobals();
  authStore.getState().signOutLocal();
});

describe('errorText', () => {
  it.each([
    [{ error: 'Plain message' }, 'Plain message'],
    [{ error: { message: 'Nested' } }, 'Nested'],
    [{ error: { message: 42 } }, '42'],
    [{ error: { code: 1 } }, 'fallback'],
    [{ error: 7 }, 'fallback'],
    [{ message: 'not here' }, 'fallback'],
    [null, 'fallback'],
    ['error', 'fallback'],
    [[{ error: 'x' }], 'fallback'],
  ])('%j gives %j', (body, text) => {
    expect(errorText(body, 'fallback')).toBe(text);
  });
});

describe('apiRequest replies the service cannot be made to send', () => {
  it.each([
    ['an empty 500', 500, '', 'Request failed (500)'],
    ['an HTML 502', 502, '<html>bad gateway</html>', 'Request failed (502)'],
  ])('%s', async (_name, status, body, message) => {
    vi.stubGlobal('fetch', async () => new Response(body, { status }));
    await expect(apiRequest('/x')).rejects.toMatchObject({ message, status });
  });

  it('gives null for an empty success body', async () => {
    vi.stubGlobal('fetch', async () => new Response('', { status: 200 }));
    await expect(apiRequest('/x')).resolves.toBeNull();
  });

  it('lets the caller’s headers win and sends the session while one is held', async () => {
    const seen: Record<string, string>[] = [];
    vi.stubGlobal('fetch', async (_url: string, init: RequestInit) => {
      seen.push(init.headers as Record<string, string>);
      return new Response('{}', { status: 200 });
    });
    expect(sessionHeaders()).toEqual({});
    authStore.getState().setSession('tok', null);
    expect(sessionHeaders()).toEqual({ 'x-quorvane-session': 'tok' });
    await apiRequest('/x', { method: 'POST', body: '{}', headers: { 'content-type': 'text/plain' } });
    expect(seen[0]).toEqual({ 'content-type': 'text/plain', 'x-quorvane-session': 'tok' });
  });
});

describe('deviceSignIn', () => {
  it.each(['file:///etc/passwd', 'javascript:alert(1)', 'not a url'])(
    'refuses to open the sign-in page %j',
    async (url) => {
      const host = installFakeHost('login');
      setBaseUrls('http://127.0.0.1:9');
      vi.stubGlobal('fetch', async () =>
        Response.json({ id: 'i', secret: 's', userCode: 'C', url, expiresAt: new Date(Date.now() + 60000).toISOString() }),
      );
      await expect(deviceSignIn(() => {}, new AbortController().signal)).rejects.toThrow(BAD_SIGN_IN_PAGE);
      expect(host.calls).toEqual([]);
    },
  );

  it('a browser that cannot open rejects the sign-in with the host’s rejection and polls nothing', async () => {
    const reason = 'cannot open the browser: xdg-open found no browser either (exit status 3)';
    const host = installFakeHost('login').on('plugin:opener|open_url', () => {
      throw reason;
    });
    let requests = 0;
    vi.stubGlobal('fetch', async () => {
      requests++;
      return Response.json({
        id: 'i',
        secret: 's',
        userCode: 'C',
        url: 'https://x.test/d',
        expiresAt: new Date(Date.now() + 60000).toISOString(),
      });
    });
    await expect(deviceSignIn(() => {}, new AbortController().signal)).rejects.toBe(reason);
    expect(host.invoked('plugin:opener|open_url').map((c) => c.args)).toEqual([
      { url: 'https://x.test/d' },
    ]);
    expect(requests).toBe(1);
  });

  it('an expiry that is not a date times out at once after showing the code and opening the page', async () => {
    const host = installFakeHost('login').on('plugin:opener|open_url');
    let requests = 0;
    vi.stubGlobal('fetch', async () => {
      requests++;
      return Response.json({ id: 'i', secret: 's', userCode: 'C', url: 'https://x.test/d', expiresAt: 'soon' });
    });
    const codes: string[] = [];
    await expect(deviceSignIn((c) => codes.push(c), new AbortController().signal)).rejects.toThrow(
      'Sign-in timed out. Please try again.',
    );
    expect(codes).toEqual(['C']);
    expect(host.invoked('plugin:opener|open_url')).toHaveLength(1);
    expect(requests).toBe(1);
  });
});

describe('the service address', () => {
  afterEach(() => {
    vi.doUnmock('../host/bridge');
    vi.resetModules();
  });

  it.each([
    ['without the developer switch', null, 'http://127.0.0.1:8787'],
    ['with the developer switch', 'http://127.0.0.1:40000/', 'http://127.0.0.1:40000'],
  ])('%s', async (_name, switched, expected) => {
    vi.resetModules();
    vi.doMock('../host/bridge', async (original) => ({
      ...(await original<typeof import('../host/bridge')>()),
      developerServiceUrl: () => switched,
    }));
    expect((await import('./account')).serviceUrl()).toBe(expected);
  });
});
