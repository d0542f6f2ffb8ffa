// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';

// The real service client against a stubbed network: each test decides what GET /config answers.
async function freshStore(reply: () => Promise<Response>, stored?: string) {
  vi.resetModules();
  localStorage.clear();
  if (stored !== undefined) localStorage.setItem('quorvane-server-config', stored);
  vi.stubGlobal('fetch', vi.fn(reply));
  return import('./serverConfigStore');
}
const json = (body: unknown, status = 200) => async () =>
  new Response(body === undefined ? '' : JSON.stringify(body), { status });

afterEach(() => vi.unstubAllGlobals());

describe('serverConfigStore', () => {
  it('starts at "medium" and writes nothing when the service cannot be reached', async () => {
    const { serverConfigStore, loadServerConfig } = await freshStore(async () => {
      throw new TypeError('Failed to fetch');
    });
    await loadServerConfig();
    expect(serverConfigStore.getState().difficulty).toBe('medium');
    expect(localStorage.getItem('quorvane-server-config')).toBeNull();
  });

  it('merges and stores every member of an object reply', async () => {
    const { serverConfigStore, loadServerConfig } = await freshStore(json({ difficulty: 'hard', banner: 'hi' }));
    await loadServerConfig();
    expect(vi.mocked(fetch).mock.calls[0][0]).toMatch(/\/config$/);
    expect(serverConfigStore.getState().difficulty).toBe('hard');
    expect(localStorage.getItem('quorvane-server-config')).toBe(
      '{"state":{"difficulty":"hard","banner":"hi"},"version":0}',
    );
  });

  it.each([
    ['an empty body', json(undefined)],
    ['a number', json(5)],
    ['a list', json(['hard'])],
    ['an unusable difficulty', json({ difficulty: 42 })],
    ['an error status', json({ difficulty: 'hard' }, 500)],
  ])('keeps the last stored word for %s', async (_name, reply) => {
    const { serverConfigStore, loadServerConfig } = await freshStore(reply, '{"state":{"difficulty":"easy"},"version":0}');
    await loadServerConfig();
    expect(serverConfigStore.getState().difficulty).toBe('easy');
  });
});
