import type { Account } from '../lib/auth-store';
import type { HotkeyActionId } from '../lib/hotkeys';

export type IslandTabId = 'home' | 'settings' | 'profile';

// The host clamps the reports to the same limits (tests/fixtures/page-limits.json).
export const PANEL_MAX_HEIGHT = 460;
export const PILL_MIN_WIDTH = 260;
export const PILL_MAX_WIDTH = 660;
export const CAPTURE_SETTLE_MS = 180;
export const OPACITY_MIN = 0.2;
export const OPACITY_MAX = 1;

export const ANSWER_LANGUAGES = [
  'English',
  'Spanish',
  'French',
  'German',
  'Portuguese',
  'Italian',
  'Chinese',
  'Japanese',
  'Korean',
  'Hindi',
  'Arabic',
  'Swahili',
] as const;

export interface Choice {
  id: string;
  label: string;
}

export const INTERVIEW_TYPES: readonly Choice[] = [
  { id: 'coding', label: 'Programming' },
  { id: 'system_design', label: 'System design' },
  { id: 'behavioral', label: 'Behavioral' },
];

export const CODE_LANGUAGES: readonly Choice[] = [
  { id: 'python', label: 'Python' },
  { id: 'javascript', label: 'JavaScript' },
  { id: 'typescript', label: 'TypeScript' },
  { id: 'java', label: 'Java' },
  { id: 'cpp', label: 'C++' },
  { id: 'go', label: 'Go' },
  { id: 'rust', label: 'Rust' },
  { id: 'csharp', label: 'C#' },
];

export const HOME_ACTION_TEXTS: readonly { action: HotkeyActionId; title: string; sub: string }[] = [
  { action: 'explain_screen', title: 'Capture screenshot', sub: 'Grab the question on screen' },
  { action: 'send_screenshots', title: 'Send to AI', sub: 'Analyze queued screenshots' },
  { action: 'record', title: 'Listen', sub: 'Hear the interviewer and answer' },
  { action: 'toggle_visibility', title: 'Hide / show', sub: 'Clear the screen' },
];

/** True for the elements that take typed text. */
export function isTextEntry(element: Element | EventTarget | null | undefined): boolean {
  if (!(element instanceof Element)) return false;
  if (element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement) return true;
  return (element as HTMLElement).isContentEditable === true;
}

/** The pill's status line. */
export function pillStatus(recording: boolean, queued: number): string {
  if (recording) return 'Listening';
  if (queued > 0) return `${queued} screenshot${queued === 1 ? '' : 's'} ready`;
  return 'Waiting for input';
}

/** The queue size carried by `screenshots-changed`, taken as a number; anything else counts as 0. */
export function queuedFrom(payload: unknown): number {
  const count = Number(payload);
  return Number.isFinite(count) ? count : 0;
}

export function clampPillWidth(width: number): number {
  return Math.min(PILL_MAX_WIDTH, Math.max(PILL_MIN_WIDTH, Math.ceil(width)));
}

export function panelHeight(scrollHeight: number): number {
  return Math.min(Math.ceil(scrollHeight), PANEL_MAX_HEIGHT);
}

/** The track fill of the opacity slider. */
export function opacityFill(opacity: number): string {
  return `${((opacity - OPACITY_MIN) / (OPACITY_MAX - OPACITY_MIN)) * 100}%`;
}

export function accountInitials(account: Account | null | undefined): string {
  const name = typeof account?.name === 'string' ? account.name.trim() : '';
  const email = typeof account?.email === 'string' ? account.email : '';
  const s = name !== '' ? name : email.split('@')[0];
  const pieces = s.split(/\s+/).filter((p) => p !== '');
  let result: string;
  if (pieces.length >= 2) {
    result = firstChar(pieces[0]) + firstChar(pieces[1]);
  } else {
    result = s.replace(/[^A-Za-z0-9]/g, '').slice(0, 2);
  }
  return result === '' ? '?' : result.toUpperCase();
}

// A whole character, so an initial outside the basic plane is not cut in half.
function firstChar(text: string): string {
  return Array.from(text)[0] ?? '';
}
