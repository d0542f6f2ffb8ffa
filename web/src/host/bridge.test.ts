// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { listen, setHost } from './bridge';

type Dispatch = (event: string, payload: unknown) => void;

// The shell's injected bridge, as far as listening goes: `onListen` runs when the page asks to
// listen, before the reply, as the shell hands over what waited for a listener.
function installNative(onListen: (dispatch: Dispatch, event: string) => void, refuse = false) {
  let dispatch: Dispatch = () => {};
  const calls: string[] = [];
  const native = {
    label: 'chat',
    invoke(cmd: string, args: Record<string, unknown>) {
      calls.push(cmd);
      if (cmd !== 'plugin:event|listen') return Promise.resolve(null);
      if (refuse) return Promise.reject('no such window');
      onListen(dispatch, String(args.event));
      return Promise.resolve(7);
    },
    subscribe(handler: Dispatch) {
      dispatch = handler;
    },
  };
  Object.defineProperty(window, '__QUORVANE_BRIDGE__', { value: native, configurable: true });
  setHost(null);
  return { calls, dispatch: (event: string, payload: unknown) => dispatch(event, payload) };
}

afterEach(() => {
  delete (window as { __QUORVANE_BRIDGE__?: unknown }).__QUORVANE_BRIDGE__;
  setHost(null);
});

describe('listening through the shell', () => {
  it('hears an event the shell hands over while it registers the listener', async () => {
    installNative((dispatch, event) => dispatch(event, { action: 'explain_screen' }));
    const heard: unknown[] = [];
    await listen('hotkey', (payload) => heard.push(payload));
    expect(heard).toEqual([{ action: 'explain_screen' }]);
  });

  it('stops hearing after unlisten, and a refused listen leaves no handler behind', async () => {
    const native = installNative(() => {});
    const heard: unknown[] = [];
    const unlisten = await listen('hotkey', (payload) => heard.push(payload));
    native.dispatch('hotkey', 1);
    unlisten();
    native.dispatch('hotkey', 2);
    expect(heard).toEqual([1]);
    expect(native.calls).toContain('plugin:event|unlisten');

    const refused = installNative(() => {}, true);
    await expect(listen('hotkey', (payload) => heard.push(payload))).rejects.toBe('no such window');
    refused.dispatch('hotkey', 3);
    expect(heard).toEqual([1]);
  });
});
