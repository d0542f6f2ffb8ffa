// @vitest-environment jsdom
import { StrictMode } from 'react';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../host/fakeHost';
import { defaultHotkeys } from '../lib/hotkeys';
import { settingsStore } from '../lib/settings-store';
import { IslandApp } from './IslandApp';
import { installIslandHost } from './testing';

let host: FakeHost;

beforeEach(() => {
  localStorage.clear();
  settingsStore.getState().setHotkeys({ ...defaultHotkeys });
  settingsStore.getState().setTheme('dark');
  host = installIslandHost();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const flush = () => act(async () => {});
const status = () => screen.getByTestId('pill-status').textContent;
const chipLabels = () =>
  Array.from(document.querySelectorAll('.island-pill-inner span.capitalize')).map((e) => e.textContent);
const root = () => document.querySelector('.island-root') as HTMLElement;

async function mount() {
  const view = render(<IslandApp />);
  await flush();
  return view;
}

describe('IslandApp', () => {
  it('marks the page, asks whether the overlay takes the mouse and refreshes capture exclusion', async () => {
    await mount();
    expect(document.documentElement.dataset.webview).toBe('island');
    expect(document.body.dataset.surface).toBe('overlay');
    expect(host.invoked('overlay_interactable')).toHaveLength(1);
    expect(host.invoked('refresh_capture_exclusion')).toHaveLength(1);
    for (const event of ['recording-changed', 'screenshots-changed', 'island:expanded', 'interactability-changed']) {
      expect(host.listenerCount(event)).toBe(1);
    }
    act(() => settingsStore.getState().setTheme('light'));
    expect(document.documentElement.classList.contains('light')).toBe(true);
    expect(host.invoked('refresh_capture_exclusion')).toHaveLength(2);
  });

  it('registers each host listener once under strict mode and drops them on unmount', async () => {
    const view = render(
      <StrictMode>
        <IslandApp />
      </StrictMode>,
    );
    await flush();
    const events = ['recording-changed', 'screenshots-changed', 'island:expanded', 'interactability-changed'];
    for (const event of events) expect(host.listenerCount(event)).toBe(1);
    view.unmount();
    await flush();
    for (const event of events) expect(host.listenerCount(event)).toBe(0);
  });

  it.each([
    [2, '2 screenshots ready', 'send'],
    [1, '1 screenshot ready', 'send'],
    [0, 'Waiting for input', 'capture'],
    [null, 'Waiting for input', 'capture'],
    ['many', 'Waiting for input', 'capture'],
  ])('screenshots-changed %j shows %j and the %s chip', async (payload, text, chip) => {
    await mount();
    act(() => host.fire('screenshots-changed', payload));
    expect(status()).toBe(text);
    expect(chipLabels()).toEqual([chip, 'listen']);
  });

  it('shows Listening while recording, whatever the queue holds', async () => {
    await mount();
    act(() => {
      host.fire('screenshots-changed', 3);
      host.fire('recording-changed', true);
    });
    expect(status()).toBe('Listening');
    const bar = document.querySelector('.island-activity') as HTMLElement;
    expect(bar.dataset.active).toBe('true');
    expect(bar.dataset.ready).toBe('false');
    act(() => host.fire('recording-changed', false));
    expect(status()).toBe('3 screenshots ready');
  });

  it.each([
    [false, true],
    [true, false],
    [null, false],
    ['no', false],
  ])('interactability-changed %j shows the click-through chip: %s', async (payload, shown) => {
    await mount();
    act(() => host.fire('interactability-changed', payload));
    expect(screen.queryByTestId('clickthrough-chip') !== null).toBe(shown);
  });

  it('takes the click-through state from the host at mount', async () => {
    host.on('overlay_interactable', () => false);
    await mount();
    expect(screen.getByTestId('clickthrough-chip').textContent).toContain('Click-through');
    // Small key caps, one per key, read out as one shortcut.
    const caps = screen.getByTestId('clickthrough-chip').querySelectorAll('kbd');
    expect([...caps].map((cap) => cap.textContent)).toEqual(['Ctrl', '9']);
    expect(screen.getByLabelText('Ctrl 9')).toBeTruthy();
  });

  it('follows island:expanded and expands itself on a pill click', async () => {
    await mount();
    const pill = screen.getByRole('button', { name: 'Open Quorvane menu' });
    fireEvent.click(pill);
    expect(root().dataset.expanded).toBe('true');
    expect(pill.getAttribute('aria-expanded')).toBe('true');
    expect(host.calls.map((c) => c.cmd).filter((c) => c === 'island_expand' || c === 'bring_island_front')).toEqual([
      'island_expand',
      'bring_island_front',
    ]);
    act(() => host.fire('island:expanded', false));
    expect(root().dataset.expanded).toBe('false');
  });

  it('closes without its transition while the window is hidden, and opens with it again', async () => {
    await mount();
    const shell = () => document.querySelector<HTMLElement>('.island-shell')!;
    act(() => host.fire('island:expanded', true));
    expect(shell().dataset.instant).toBeUndefined();
    const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    try {
      // Hidden after the collapse began: the transition under way jumps to its end.
      act(() => host.fire('island:expanded', false));
      act(() => {
        document.dispatchEvent(new Event('visibilitychange'));
      });
      expect(shell().dataset.instant).toBe('true');
      // Or the collapse arrives while hidden.
      act(() => host.fire('island:expanded', true));
      act(() => host.fire('island:expanded', false));
      expect(shell().dataset.instant).toBe('true');
    } finally {
      visibility.mockRestore();
    }
    act(() => host.fire('island:expanded', true));
    expect(shell().dataset.instant).toBeUndefined();
    expect(shell().dataset.expanded).toBe('true');
  });

  it.each([
    ['Capture screenshot', 'explain_screen', 180],
    ['Send to AI', 'send_screenshots', 0],
    ['Listen', 'record', 0],
    ['Hide / show', 'toggle_visibility', 0],
  ])('the Home row %s collapses, then dispatches %s after %d ms', async (title, action, wait) => {
    vi.useFakeTimers();
    await mount();
    act(() => host.fire('island:expanded', true));
    fireEvent.click(screen.getByText(title, { selector: 'span' }).closest('button')!);
    expect(root().dataset.expanded).toBe('false');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(host.invoked('island_collapse')).toHaveLength(1);
    if (wait > 0) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(wait - 1);
      });
      expect(host.invoked('dispatch_app_action')).toHaveLength(0);
    }
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(host.invoked('dispatch_app_action').map((c) => c.args)).toEqual([{ action }]);
  });

  it('All shortcuts opens Settings with the editor; any tab click closes it', async () => {
    await mount();
    fireEvent.click(screen.getByRole('button', { name: /All shortcuts/ }));
    await flush();
    expect(screen.getByText('Shortcuts')).toBeTruthy();
    expect(host.invoked('resume_hotkeys')).toHaveLength(1);
    const nav = screen.getByRole('navigation', { name: 'Island' });
    expect(within(nav).getByRole('button', { name: 'Settings' }).dataset.active).toBe('true');
    fireEvent.click(within(nav).getByRole('button', { name: 'Settings' }));
    await flush();
    expect(screen.queryByText('Shortcuts')).toBeNull();
    expect(screen.getByText('Edit shortcuts')).toBeTruthy();
  });

  it('locks for a text entry and unlocks on any blur in the panel', async () => {
    await mount();
    fireEvent.click(within(screen.getByRole('navigation')).getByRole('button', { name: 'Settings' }));
    await flush();
    const lockCalls = () => host.invoked('island_set_locked').map((c) => c.args.locked);
    const prompt = screen.getByPlaceholderText('Add custom instructions for the model…');
    act(() => prompt.focus());
    expect(lockCalls()).toEqual([true]);
    act(() => screen.getByRole('combobox', { name: 'Answer language' }).focus());
    expect(lockCalls()).toEqual([true, false]);
  });

  it.each([
    [200, 600, 260, 460],
    [700, 120, 660, 120],
  ])('a pill %d wide and a panel %d high report %d and %d', async (w, h, pw, ph) => {
    vi.spyOn(HTMLElement.prototype, 'offsetWidth', 'get').mockReturnValue(w);
    vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockReturnValue(h);
    await mount();
    expect(host.invoked('island_report_pill_width').at(-1)!.args).toEqual({ width: pw });
    expect(host.invoked('island_report_panel_height').at(-1)!.args).toEqual({ height: ph });
    // On the shell alone: set higher up, each new size restyled the whole island.
    const shell = document.querySelector('.island-shell') as HTMLElement;
    expect(shell.style.getPropertyValue('--pill-w')).toBe(`${pw}px`);
    expect(shell.style.getPropertyValue('--island-h')).toBe(`${ph}px`);
    expect(root().getAttribute('style')).toBeNull();
  });

  it('measures again when the tab or the pill content changes', async () => {
    await mount();
    const widths = host.invoked('island_report_pill_width').length;
    const heights = host.invoked('island_report_panel_height').length;
    act(() => host.fire('screenshots-changed', 2));
    fireEvent.click(within(screen.getByRole('navigation')).getByRole('button', { name: 'Profile' }));
    await flush();
    expect(host.invoked('island_report_pill_width').length).toBeGreaterThan(widths);
    expect(host.invoked('island_report_panel_height').length).toBeGreaterThan(heights);
  });

  it('quits through the host', async () => {
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Quit' }));
    expect(host.invoked('quit_app')).toHaveLength(1);
  });
});
