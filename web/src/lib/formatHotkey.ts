import { acceleratorParts, isMac } from './hotkeys';

/** The key caps of a shortcut text joined by spaces, or "—" when it is not set. */
export function formatHotkey(text: string | null | undefined, mac: boolean = isMac): string {
  const parts = acceleratorParts(text, mac);
  return parts.length === 0 ? '—' : parts.join(' ');
}
