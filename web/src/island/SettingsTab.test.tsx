// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { FakeHost } from '../host/fakeHost';
import { settingsStore } from '../lib/settings-store';
import { SettingsTab } from './SettingsTab';
import { installIslandHost } from './testing';

let host: FakeHost;

beforeEach(() => {
  localStorage.clear();
  const s = settingsStore.getState();
  s.setOpacity(0.8);
  s.setTheme('dark');
  s.setCustomPrompt('');
  host = installIslandHost();
});

afterEach(cleanup);

const slider = () => screen.getByRole('slider', { name: 'Chat opacity' }) as HTMLInputElement;

describe('SettingsTab', () => {
  it.each([
    [0.2, '20%', 0],
    [1, '100%', 100],
    [0.55, '55%', 43.75],
  ])('opacity %d shows %s and fills %d %% of the track', (opacity, label, fill) => {
    settingsStore.getState().setOpacity(opacity);
    render(<SettingsTab showShortcuts={false} onToggleShortcuts={() => {}} />);
    expect(screen.getByText(label)).toBeTruthy();
    expect(parseFloat(slider().style.getPropertyValue('--fill'))).toBeCloseTo(fill, 6);
  });

  it('writes the store on every step of a drag and applies the opacity once, on release', () => {
    render(<SettingsTab showShortcuts={false} onToggleShortcuts={() => {}} />);
    const written: number[] = [];
    const stop = settingsStore.subscribe((s) => written.push(s.opacity));
    for (const v of ['0.7', '0.6', '0.45']) fireEvent.change(slider(), { target: { value: v } });
    expect(written).toEqual([0.7, 0.6, 0.45]);
    expect(host.invoked('set_window_opacity')).toHaveLength(0);
    fireEvent.mouseUp(slider());
    expect(host.invoked('set_window_opacity').map((c) => c.args)).toEqual([{ opacity: 0.45, window: 'chat' }]);
    expect(localStorage.getItem('quorvane-settings')).toContain('"opacity":0.45');
    fireEvent.keyUp(slider());
    fireEvent.touchEnd(slider());
    expect(host.invoked('set_window_opacity')).toHaveLength(3);
    stop();
  });

  it('keeps the first 1500 code units of a long prompt and counts them', () => {
    render(<SettingsTab showShortcuts={false} onToggleShortcuts={() => {}} />);
    const box = screen.getByPlaceholderText('Add custom instructions for the model…');
    fireEvent.change(box, { target: { value: 'q'.repeat(1499) + '😀' + 'tail' } });
    expect(settingsStore.getState().customPrompt).toBe('q'.repeat(1499));
    expect(screen.getByText('1499/1500')).toBeTruthy();
    fireEvent.change(box, { target: { value: 'z'.repeat(2000) } });
    expect(screen.getByText('1500/1500')).toBeTruthy();
  });

  it('switches the theme and marks the stored one as pressed', () => {
    render(<SettingsTab showShortcuts={false} onToggleShortcuts={() => {}} />);
    const dark = screen.getByRole('button', { name: 'Dark' });
    const light = screen.getByRole('button', { name: 'Light' });
    expect(dark.getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(light);
    expect(settingsStore.getState().theme).toBe('light');
    expect(light.getAttribute('aria-pressed')).toBe('true');
    expect(dark.getAttribute('aria-pressed')).toBe('false');
  });

  it.each([
    ['Answer language', 'Swahili', 'answerLanguage'],
    ['Interview type', 'system_design', 'mode'],
    ['Programming language', 'csharp', 'language'],
  ] as const)('the %s box stores %s', (label, value, field) => {
    render(<SettingsTab showShortcuts={false} onToggleShortcuts={() => {}} />);
    fireEvent.change(screen.getByRole('combobox', { name: label }), { target: { value } });
    expect(settingsStore.getState()[field]).toBe(value);
  });

  it('shows only the shortcut editor while it is open, with Back toggling it', async () => {
    let toggles = 0;
    render(<SettingsTab showShortcuts={true} onToggleShortcuts={() => toggles++} />);
    await act(async () => {});
    expect(screen.queryByText('Chat opacity')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    expect(toggles).toBe(1);
  });
});
