import { refreshAccount } from '../lib/account';
import { currentToken } from '../lib/auth-store';
import { authStore, settingsStore } from '../lib/stores';
import { streamAnswer, type AssistantKind, type ImageItem } from './aiRequest';
import { practiceStore } from './practiceStore';
import { liveAssistPreferences } from './preferences';
import { DEFAULT_ERROR_FALLBACK, sanitizeError } from './sanitizeError';

export const SIGN_IN_MESSAGE = 'Sign in from the Quorvane menu (Profile) to start.';

export interface AskOptions {
  system?: string;
  images?: ImageItem[];
  /** Leaves the error box as it is: the request waited for one that has just failed. */
  keepError?: boolean;
}

/** The sign-in message when no session is held, else null. */
export function requireSession(): string | null {
  return authStore.getState().token ? null : SIGN_IN_MESSAGE;
}

// Counted, not flagged: `streaming` must stay true until the last request that was started has
// ended, also one made outside the answer turn below.
let activeRequests = 0;

/** Resolves to the answer text, or null when not signed in or the request failed; never rejects. */
export async function askAssistant(
  kind: AssistantKind,
  userMessage: string,
  onDelta: (text: string) => void,
  options: AskOptions = {},
): Promise<string | null> {
  const store = practiceStore.getState();
  const refusal = requireSession();
  if (refusal) {
    store.setError(refusal);
    return null;
  }
  const sentWith = currentToken();
  if (!options.keepError) store.setError(null);
  activeRequests += 1;
  store.setStreaming(true);
  try {
    return await streamAnswer({
      kind,
      mode: settingsStore.getState().mode,
      system: options.system,
      liveAssist: kind === 'explain' || kind === 'follow_up' ? liveAssistPreferences() : undefined,
      userMessage,
      images: options.images,
      onDelta,
    });
  } catch (err) {
    const message = err instanceof Error && err.message ? sanitizeError(err.message) : DEFAULT_ERROR_FALLBACK;
    if (!sessionReplaced(sentWith)) practiceStore.getState().setError(message);
    return null;
  } finally {
    activeRequests -= 1;
    practiceStore.getState().setStreaming(activeRequests > 0);
    void refreshAccount();
  }
}

/** True when another session than `sentWith` is held now: a failure of the old one is not this one's. */
export function sessionReplaced(sentWith: string | null): boolean {
  const now = currentToken();
  return now !== null && now !== sentWith;
}

/**
 * Clears the error box whenever a session begins, so a new session never shows what ended the old
 * one (typically "Please sign in again…"). Returns the function that stops watching.
 */
export function clearErrorsOnNewSession(): () => void {
  return authStore.subscribe((state, previous) => {
    if (state.token && state.token !== previous.token) practiceStore.getState().setError(null);
  });
}

// One answer at a time for the whole chat window. Every flow that makes an AI request (send,
// follow-up, practice question, review) holds the turn from before it changes the conversation
// until its request has ended; otherwise two answers stream into one text, or one flow wipes the
// text another is still writing.
let turnHeld = false;
const turnWaiters: (() => void)[] = [];

function turnReleaser(): () => void {
  let released = false;
  return () => {
    if (released) return;
    released = true;
    // Handed straight on, so nothing can slip in between two waiting flows.
    const next = turnWaiters.shift();
    if (next) next();
    else turnHeld = false;
  };
}

/** The turn at once, or null when a flow holds it; for actions that are refused while busy. */
export function tryTakeAnswerTurn(): (() => void) | null {
  if (turnHeld) return null;
  turnHeld = true;
  return turnReleaser();
}

/** Waits for the turn, first come first served; resolves with the function that gives it back. */
export function takeAnswerTurn(): Promise<() => void> {
  if (!turnHeld) {
    turnHeld = true;
    return Promise.resolve(turnReleaser());
  }
  return new Promise((resolve) => turnWaiters.push(() => resolve(turnReleaser())));
}
