// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../host/fakeHost';
import { refreshAccount } from '../lib/account';
import { authStore } from '../lib/auth-store';
import { captureSignInAttempts, type Attempt } from '../lib/sign-in-attempts.testing';
import { ProfileTab } from './ProfileTab';
import { installIslandHost } from './testing';

vi.mock('../lib/account', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../lib/account')>()),
  deviceSignIn: vi.fn(),
  refreshAccount: vi.fn(async () => null),
}));


let attempts: Attempt[];
let host: FakeHost;

beforeEach(() => {
  localStorage.clear();
  authStore.getState().signOutLocal();
  attempts = captureSignInAttempts();
  host = installIslandHost();
});

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

const flush = () => act(async () => {});
const startButton = () => screen.getByRole('button', { name: 'Sign in with browser' }) as HTMLButtonElement;

describe('ProfileTab', () => {
  it('shows the sign-in card for a token without an account until the refresh stores one', async () => {
    authStore.getState().setSession('t', null);
    let reply!: () => void;
    vi.mocked(refreshAccount).mockImplementation(
      () =>
        new Promise((resolve) => {
          reply = () => {
            const account = { email: 'ada@x.io', name: 'Ada Lovelace', accountKey: 'k-1' };
            authStore.getState().setAccount(account);
            resolve(account);
          };
        }),
    );
    render(<ProfileTab />);
    await flush();
    expect(screen.getByText('Sign in to Quorvane')).toBeTruthy();
    await act(async () => reply());
    expect(screen.getByText('AL')).toBeTruthy();
    expect(screen.getByTitle('ada@x.io')).toBeTruthy();
    expect(screen.getByText('Key k-1')).toBeTruthy();
    expect(refreshAccount).toHaveBeenCalledTimes(1);
  });

  it('logs out through the service and the host', async () => {
    authStore.getState().setSession('t', { email: 'e@x' });
    host.on('sign_out', () => {
      authStore.getState().signOutLocal();
      return null;
    });
    vi.stubGlobal('fetch', async () => new Response('{}', { status: 200 }));
    render(<ProfileTab />);
    fireEvent.click(screen.getByRole('button', { name: 'Log out' }));
    await flush();
    vi.unstubAllGlobals();
    expect(host.invoked('sign_out')).toHaveLength(1);
    expect(screen.getByText('Sign in to Quorvane')).toBeTruthy();
  });

  it('a cancelled attempt that ends later leaves the new attempt alone', async () => {
    render(<ProfileTab />);
    fireEvent.click(startButton());
    await flush();
    act(() => attempts[0].onCode('OLD'));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(startButton().disabled).toBe(false);
    fireEvent.click(startButton());
    await flush();
    act(() => attempts[1].onCode('NEW'));
    await act(async () => attempts[0].reject(new Error('Sign-in timed out. Please try again.')));
    expect(screen.getByTestId('user-code').textContent).toBe('NEW');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    [new Error('Sign-in expired. Please try again.'), 'Sign-in expired. Please try again.'],
    [42, 'Something went wrong'],
    [new Error(''), null],
  ])('a failure %j shows %j', async (failure, shown) => {
    render(<ProfileTab />);
    fireEvent.click(startButton());
    await flush();
    await act(async () => attempts[0].reject(failure));
    expect(screen.queryByRole('alert')?.textContent ?? null).toBe(shown);
    expect(startButton().disabled).toBe(false);
  });

  it('opens the sign-up page', async () => {
    host.on('plugin:opener|open_url');
    render(<ProfileTab />);
    fireEvent.click(screen.getByRole('button', { name: 'Create a free account' }));
    await flush();
    expect(host.invoked('plugin:opener|open_url')[0].args.url).toMatch(/\/signup$/);
  });
});
