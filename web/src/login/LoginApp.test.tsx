// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, type FakeHost } from '../host/fakeHost';
import { authStore } from '../lib/auth-store';
import { captureSignInAttempts, type Attempt } from '../lib/sign-in-attempts.testing';
import { settingsStore } from '../lib/settings-store';
import { LoginApp } from './LoginApp';

vi.mock('../lib/account', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../lib/account')>()),
  deviceSignIn: vi.fn(),
}));


let attempts: Attempt[];
let host: FakeHost;

beforeEach(() => {
  localStorage.clear();
  authStore.getState().signOutLocal();
  settingsStore.getState().setTheme('dark');
  attempts = captureSignInAttempts();
  host = installFakeHost('login');
  host.on('advance_after_auth');
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const signInButton = () => screen.getByRole('button', { name: 'Sign in with browser' });
const flush = () => act(async () => {});

async function startSignIn(): Promise<Attempt> {
  fireEvent.click(signInButton());
  await flush();
  return attempts[attempts.length - 1];
}

describe('LoginApp', () => {
  it('moves a stored session on to the overlay without a click', async () => {
    authStore.getState().setSession('kept', { email: 'k@x' });
    render(<LoginApp />);
    await flush();
    expect(host.invoked('advance_after_auth')).toHaveLength(1);
  });

  it('waits for a click when no session is held', async () => {
    render(<LoginApp />);
    await flush();
    expect(host.invoked('advance_after_auth')).toHaveLength(0);
    expect(signInButton()).toBeTruthy();
    expect(screen.getByText('New here?', { exact: false }).textContent).toBe('New here? Create a free account');
  });

  it('signs in: busy, then the code, then the overlay', async () => {
    render(<LoginApp />);
    const attempt = await startSignIn();
    expect((signInButton() as HTMLButtonElement).disabled).toBe(true);

    act(() => attempt.onCode('WXYZ-2345'));
    expect(screen.getByTestId('user-code').textContent).toBe('WXYZ-2345');
    expect(screen.getByText('Continue in your browser')).toBeTruthy();
    expect(screen.getByText('Waiting for confirmation…', { exact: false }).textContent).toBe(
      ' Waiting for confirmation…',
    );

    await act(async () => {
      authStore.getState().setSession('new-token', { email: 'n@x' });
      attempt.resolve();
    });
    // Once after the sign-in and once because a token is now held.
    expect(host.invoked('advance_after_auth')).toHaveLength(2);
    expect(screen.queryByTestId('user-code')).toBeNull();
    expect((signInButton() as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([
    ['an error object shows its message', new Error('Sign-in expired. Please try again.'),
      'Sign-in expired. Please try again.'],
    ['anything else shows the fallback', 'plain text', 'Something went wrong'],
  ])('a failed sign-in: %s', async (_name, failure, shown) => {
    render(<LoginApp />);
    const attempt = await startSignIn();
    act(() => attempt.onCode('CODE'));
    await act(async () => attempt.reject(failure));
    expect(screen.getByRole('alert').textContent).toBe(shown);
    expect(screen.queryByTestId('user-code')).toBeNull();
    expect(host.invoked('advance_after_auth')).toHaveLength(0);
  });

  it('shows the fallback when the overlay cannot be entered after a sign-in', async () => {
    host.on('advance_after_auth', () => {
      throw 'window \'island\' not found';
    });
    render(<LoginApp />);
    const attempt = await startSignIn();
    await act(async () => attempt.resolve());
    expect(screen.getByRole('alert').textContent).toBe('Something went wrong');
  });

  it('tries the overlay entry again when the first one after a sign-in fails', async () => {
    let entries = 0;
    host.on('advance_after_auth', () => {
      entries += 1;
      if (entries === 1) throw 'window \'island\' not found';
      return null;
    });
    render(<LoginApp />);
    const attempt = await startSignIn();
    await act(async () => {
      authStore.getState().setSession('new-token', { email: 'n@x' });
      attempt.resolve();
    });
    // The second entry is the one that opens the overlay.
    expect(entries).toBe(2);
  });

  it('enters the overlay again for the next session after a sign-out', async () => {
    authStore.getState().setSession('kept', { email: 'k@x' });
    render(<LoginApp />);
    await flush();
    await act(async () => authStore.getState().signOutLocal());
    act(() => host.fire('auth-signed-out'));
    const attempt = await startSignIn();
    await act(async () => {
      authStore.getState().setSession('next', { email: 'n@x' });
      attempt.resolve();
    });
    // The kept session's entry, then the sign-in's two.
    expect(host.invoked('advance_after_auth')).toHaveLength(3);
  });

  it('Cancel returns to the button at once and never enters the overlay', async () => {
    render(<LoginApp />);
    const attempt = await startSignIn();
    act(() => attempt.onCode('CODE'));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(attempt.signal.aborted).toBe(true);
    expect((signInButton() as HTMLButtonElement).disabled).toBe(false);
    // The attempt's last wait ends later; whatever it ends with shows nothing.
    await act(async () => attempt.reject(new Error('Sign-in timed out. Please try again.')));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(host.invoked('advance_after_auth')).toHaveLength(0);
  });

  it('a second click aborts the first attempt silently', async () => {
    render(<LoginApp />);
    const first = await startSignIn();
    act(() => first.onCode('FIRST'));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    const second = await startSignIn();
    expect(first.signal.aborted).toBe(true);

    // The old attempt ends after the new one started: it must not touch the new one's view.
    await act(async () => first.resolve());
    act(() => first.onCode('LATE'));
    act(() => second.onCode('SECOND'));
    expect(screen.getByTestId('user-code').textContent).toBe('SECOND');
    expect(host.invoked('advance_after_auth')).toHaveLength(0);

    await act(async () => second.reject(new Error('Sign-in expired. Please try again.')));
    expect(screen.getByRole('alert').textContent).toBe('Sign-in expired. Please try again.');
  });

  it('a host sign-out during an attempt resets the view without an error', async () => {
    render(<LoginApp />);
    const attempt = await startSignIn();
    act(() => attempt.onCode('CODE'));
    act(() => host.fire('auth-signed-out'));
    expect(attempt.signal.aborted).toBe(true);
    expect(screen.queryByTestId('user-code')).toBeNull();
    expect((signInButton() as HTMLButtonElement).disabled).toBe(false);
    await act(async () => attempt.reject(new Error('x')));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('a host sign-out clears an error shown before', async () => {
    render(<LoginApp />);
    const attempt = await startSignIn();
    await act(async () => attempt.reject(new Error('boom')));
    expect(screen.getByRole('alert')).toBeTruthy();
    act(() => host.fire('auth-signed-out'));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('enters the overlay when another page signs in', async () => {
    render(<LoginApp />);
    await flush();
    await act(async () => authStore.getState().setSession('from-island', null));
    expect(host.invoked('advance_after_auth')).toHaveLength(1);
  });

  it('quits and opens the sign-up page through the host', async () => {
    host.on('quit_app').on('plugin:opener|open_url');
    render(<LoginApp />);
    fireEvent.click(screen.getByTitle('Quit Quorvane'));
    fireEvent.click(screen.getByRole('button', { name: 'Create a free account' }));
    await flush();
    expect(host.invoked('quit_app')).toHaveLength(1);
    expect(host.invoked('plugin:opener|open_url')[0].args).toEqual({ url: 'http://127.0.0.1:8787/signup' });
  });

  it('ignores a host that refuses the sign-out listener', async () => {
    host.failListen('auth-signed-out');
    render(<LoginApp />);
    await flush();
    expect(signInButton()).toBeTruthy();
  });

  it.each([
    ['light', 'light'],
    ['Light', 'dark'],
    ['dark', 'dark'],
    ['sepia', 'dark'],
  ])('theme %j gives the %s class and marks the page', async (theme, cls) => {
    settingsStore.getState().setTheme(theme);
    render(<LoginApp />);
    await flush();
    const root = document.documentElement;
    expect(root.classList.contains(cls)).toBe(true);
    expect(root.classList.contains(cls === 'light' ? 'dark' : 'light')).toBe(false);
    expect(root.dataset.theme).toBe(theme);
    expect(root.dataset.webview).toBe('login');
    expect(document.body.dataset.surface).toBe('overlay');
  });
});
