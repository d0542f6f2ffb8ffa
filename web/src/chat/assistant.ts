import { refreshAccount } from '../lib/account';
import { authStore, settingsStore } from '../lib/stores';
import { streamAnswer, type AssistantKind, type ImageItem } from './aiRequest';
import { practiceStore } from './practiceStore';
import { liveAssistPreferences } from './preferences';
import { DEFAULT_ERROR_FALLBACK, sanitizeError } from './sanitizeError';

export const SIGN_IN_MESSAGE = 'Sign in from the Quorvane menu (Profile) to start.';

export interface AskOptions {
  system?: string;
  images?: ImageItem[];
}

/** The sign-in message when no session is held, else null. */
export function requireSession(): string | null {
  return authStore.getState().token ? null : SIGN_IN_MESSAGE;
}

// Requests may overlap (a practice question while a screenshot answer streams); `streaming` stays
// true until the last of them ends, so the guards that read it never see a false "idle".
let activeRequests = 0;
// Of those, the ones whose text goes into `response` (all but a practice question).
let responseRequests = 0;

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
  store.setError(null);
  const writesResponse = kind !== 'question';
  activeRequests += 1;
  if (writesResponse) responseRequests += 1;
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
    practiceStore.getState().setError(message);
    return null;
  } finally {
    activeRequests -= 1;
    if (writesResponse) responseRequests -= 1;
    practiceStore.getState().setStreaming(activeRequests > 0);
    void refreshAccount();
  }
}

/** Number of running AI requests that stream into `response`. */
export function activeResponseRequests(): number {
  return responseRequests;
}
