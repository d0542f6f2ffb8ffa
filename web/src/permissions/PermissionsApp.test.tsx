// @vitest-environment jsdom
import { Profiler } from 'react';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, type FakeHost } from '../host/fakeHost';
import { derive, PermissionsApp, POLL_MS, type PermissionsStatus } from './PermissionsApp';

let host: FakeHost;
let status: PermissionsStatus;

beforeEach(() => {
  status = { screen: 'granted', microphone: 'granted' };
  host = installFakeHost('permissions');
  host
    .on('permissions_status', () => status)
    .on('plugin:window|is_visible', () => false)
    .on('permissions_request_screen');
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const flush = () => act(async () => {});
const mainButton = () => screen.getAllByRole('button').at(-1) as HTMLButtonElement;

describe('derive', () => {
  it.each([
    ['off macOS the screen is neither shown nor required', { screen: 'denied', microphone: 'not-determined' }, false,
      { allSet: true, granted: 1, total: 1, restartNeeded: false }],
    ['off macOS a denied microphone', { screen: 'granted', microphone: 'denied' }, false,
      { allSet: false, granted: 0, total: 1, restartNeeded: false }],
    ['macOS with the screen not granted', { screen: 'not-determined', microphone: 'granted' }, true,
      { allSet: false, granted: 1, total: 2, restartNeeded: true }],
    ['macOS with the microphone undecided', { screen: 'granted', microphone: 'not-determined' }, true,
      { allSet: false, granted: 1, total: 2, restartNeeded: false }],
    ['macOS all granted', { screen: 'granted', microphone: 'granted' }, true,
      { allSet: true, granted: 2, total: 2, restartNeeded: false }],
  ] as const)('%s', (_name, s, mac, expected) => {
    expect(derive(s, mac)).toMatchObject(expected);
  });
});

describe('PermissionsApp', () => {
  it('is all set from the first render on this platform and continues to the overlay', async () => {
    host.on('enter_overlay');
    render(<PermissionsApp mac={false} />);
    expect(screen.getByRole('heading').textContent).toBe('You’re all set');
    expect(screen.getByText('1 of 1 granted')).toBeTruthy();
    expect(screen.queryByText('Screen recording')).toBeNull();
    expect(screen.getByTestId('meter-bar').style.width).toBe('100%');
    fireEvent.click(mainButton());
    await flush();
    expect(mainButton().textContent).toBe('Continue');
    expect(host.invoked('enter_overlay')).toHaveLength(1);
    expect(document.documentElement.dataset.webview).toBe('permissions');
  });

  it('logs a failed overlay entry and shows nothing for it', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    host.on('enter_overlay', () => {
      throw 'gate is closed';
    });
    render(<PermissionsApp mac={false} />);
    fireEvent.click(mainButton());
    await flush();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(error.mock.calls).toEqual([['enter_overlay failed: gate is closed']]);
    error.mockRestore();
  });

  it('logs a failing status poll once, not at every poll', async () => {
    vi.useFakeTimers();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    host.on('permissions_status', () => {
      throw 'no status';
    });
    render(<PermissionsApp mac={false} />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(POLL_MS * 3);
    });
    expect(host.invoked('permissions_status').length).toBeGreaterThan(2);
    expect(error.mock.calls).toEqual([['permissions_status failed: no status']]);
    error.mockRestore();
  });

  it('keeps polling while the status stays the same, without rendering again', async () => {
    vi.useFakeTimers();
    // The host answers every poll with a fresh object, as a parsed reply is.
    host.on('permissions_status', () => ({ ...status }));
    const commits = vi.fn();
    render(
      <Profiler id="permissions" onRender={commits}>
        <PermissionsApp mac={false} />
      </Profiler>,
    );
    await act(async () => {
      await vi.advanceTimersByTimeAsync(POLL_MS);
    });
    const settled = commits.mock.calls.length;
    const polled = host.invoked('permissions_status').length;
    for (let i = 0; i < 5; i++) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(POLL_MS);
      });
    }
    expect(host.invoked('permissions_status').length).toBe(polled + 5);
    expect(commits.mock.calls.length).toBe(settled);

    status = { screen: 'granted', microphone: 'denied' };
    await act(async () => {
      await vi.advanceTimersByTimeAsync(POLL_MS);
    });
    expect(commits.mock.calls.length).toBeGreaterThan(settled);
    expect(screen.getByText('0 of 1 granted')).toBeTruthy();
  });

  it('shows a denied microphone with its settings button and the waiting note', async () => {
    status = { screen: 'granted', microphone: 'denied' };
    host.on('permissions_open_settings', () => {
      throw 'settings unavailable';
    });
    render(<PermissionsApp mac={false} />);
    await flush();
    expect(screen.getByText('0 of 1 granted')).toBeTruthy();
    expect(mainButton().textContent).toBe('Waiting for access');
    expect(mainButton().disabled).toBe(true);
    expect(screen.getByText('Detecting changes automatically — no restart needed')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Open settings' }));
    await flush();
    expect(host.invoked('permissions_open_settings')[0].args).toEqual({ pane: 'microphone' });
    expect(screen.getByRole('alert').textContent).toBe('settings unavailable');
  });

  it('on macOS without screen recording asks for a restart', async () => {
    status = { screen: 'denied', microphone: 'granted' };
    host.on('restart_app', () => {
      throw new Error('cannot restart');
    });
    render(<PermissionsApp mac={true} />);
    await flush();
    expect(mainButton().textContent).toBe('Restart Quorvane');
    expect(screen.getByText('How to grant it')).toBeTruthy();
    expect(screen.getByText('Click “Open settings”.')).toBeTruthy();
    expect(
      screen.getByText('Enable it in System Settings first — macOS keeps screen recording off until Quorvane relaunches.'),
    ).toBeTruthy();
    fireEvent.click(mainButton());
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('cannot restart');
  });

  it('asks for the microphone once at a time on macOS', async () => {
    status = { screen: 'granted', microphone: 'not-determined' };
    let answer!: (s: PermissionsStatus) => void;
    host.on('permissions_request_microphone', () => new Promise((r) => (answer = r)));
    render(<PermissionsApp mac={true} />);
    await flush();
    const allow = screen.getByRole('button', { name: 'Allow' });
    fireEvent.click(allow);
    fireEvent.click(allow);
    await flush();
    expect(host.invoked('permissions_request_microphone')).toHaveLength(1);
    expect((allow as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answer({ screen: 'granted', microphone: 'granted' }));
    expect(screen.getByRole('heading').textContent).toBe('You’re all set');
  });

  it('kicks once however many triggers arrive, and polls every two seconds', async () => {
    vi.useFakeTimers();
    host.on('plugin:window|is_visible', () => true);
    render(<PermissionsApp mac={true} />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    act(() => {
      host.fire('window:focus', 'permissions');
      host.fire('gate', 'permissions');
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(host.invoked('permissions_request_screen')).toHaveLength(1);
    const before = host.invoked('permissions_status').length;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(POLL_MS * 3);
    });
    expect(host.invoked('permissions_status').length).toBe(before + 3);
  });

  it('a status reply after unmount changes nothing and the polling stops', async () => {
    vi.useFakeTimers();
    let answer!: (s: PermissionsStatus) => void;
    host.on('permissions_status', () => new Promise((r) => (answer = r)));
    const view = render(<PermissionsApp mac={false} />);
    view.unmount();
    await act(async () => answer({ screen: 'denied', microphone: 'denied' }));
    const count = host.invoked('permissions_status').length;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(POLL_MS * 2);
    });
    expect(host.invoked('permissions_status').length).toBe(count);
    expect(host.listenerCount('gate')).toBe(0);
  });
});
