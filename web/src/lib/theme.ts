import { useLayoutEffect } from 'react';
import { settingsStore } from './settings-store';

/** Marks the page as an overlay surface and switches the root element to the theme. */
export function applyTheme(theme: string): void {
  document.body.dataset.surface = 'overlay';
  const root = document.documentElement;
  root.dataset.theme = theme;
  root.classList.remove('dark', 'light');
  root.classList.add(theme === 'light' ? 'light' : 'dark');
}

/**
 * Applies the stored theme at mount and whenever it changes; returns it. Before the browser paints:
 * a stored light theme never shows a dark first frame.
 */
export function useAppliedTheme(): string {
  const theme = settingsStore((s) => s.theme);
  useLayoutEffect(() => applyTheme(theme), [theme]);
  return theme;
}

/** Sets the page's window marker and the overlay surface marker. */
export function markPage(webview: string | null): void {
  if (webview) document.documentElement.dataset.webview = webview;
  document.body.dataset.surface = 'overlay';
}
