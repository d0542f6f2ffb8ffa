// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost } from '../host/fakeHost';
import { pickView } from '../lib/pick-view';
import { setHost, type Host } from '../host/bridge';

afterEach(() => {
  setHost(null);
});

describe('pickView', () => {
  it.each([
    ['?webview=island', 'chat', 'island'],
    ['?webview=island', null, 'island'],
    ['?webview=chat', 'island', 'chat'],
    ['?webview=login', 'chat', 'chat'],
    ['?webview=Island', 'island', 'island'],
    ['', 'island', 'island'],
    ['', 'login', 'chat'],
    ['', null, 'chat'],
  ])('query %j in window %j shows %s', (search, label, view) => {
    installFakeHost(label);
    expect(pickView(search)).toBe(view);
  });

  it('falls back to chat when the window label cannot be read', () => {
    setHost({
      windowLabel: () => {
        throw new Error('no label');
      },
    } as unknown as Host);
    expect(pickView('')).toBe('chat');
  });
});

describe('installSignOutListener', () => {
  it('listens once per page and clears the session on the host event', async () => {
    vi.resetModules();
    const { installSignOutListener } = await import('../lib/authBroadcast');
    const { authStore } = await import('../lib/auth-store');
    const { setHost: set } = await import('../host/bridge');
    const { FakeHost } = await import('../host/fakeHost');
    const host = new FakeHost('chat');
    set(host);
    installSignOutListener();
    installSignOutListener();
    await Promise.resolve();
    expect(host.listenerCount('auth-signed-out')).toBe(1);
    authStore.getState().setSession('t', { email: 'e' });
    host.fire('auth-signed-out');
    expect(authStore.getState().token).toBeNull();
    expect(authStore.getState().account).toBeNull();
    set(null);
  });

  it('ignores a host that refuses to listen', async () => {
    vi.resetModules();
    const { installSignOutListener } = await import('../lib/authBroadcast');
    const { setHost: set } = await import('../host/bridge');
    const { FakeHost } = await import('../host/fakeHost');
    set(new FakeHost('chat').failListen('auth-signed-out'));
    expect(() => installSignOutListener()).not.toThrow();
    await Promise.resolve();
    set(null);
  });
});
