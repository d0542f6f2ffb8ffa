import { invoke, rejectionText } from '../host/bridge';
import { errorText, refreshAccount, serviceUrl, sessionHeaders, signOut } from '../lib/account';
import { currentToken } from '../lib/auth-store';
import { isRecord } from '../lib/persist-storage';
import { askAssistant, requireSession, sessionReplaced, takeAnswerTurn, tryTakeAnswerTurn } from './assistant';
import { practiceStore, type PracticePhase } from './practiceStore';
import { sanitizeError } from './sanitizeError';

export const TRANSCRIPTION_PROMPT_CHARS = 800;
export const TRANSCRIPTION_FALLBACK = "We couldn't transcribe that audio. Please try again.";
export const MICROPHONE_FALLBACK = 'Microphone permission required';

export const HALLUCINATION_PATTERNS = [
  /^(thanks|thank you)( (so much|very much))?( for watching)?[.!]*$/i,
  /^(you|bye|okay|ok|um+|uh+|hmm+)[.!]*$/i,
  /^\[?(music|silence|blank_audio|inaudible)\]?$/i,
  /subtitles? by/i,
];

export interface AudioSegmentPayload {
  wav_base64: string;
  duration_ms?: number;
  ended_at?: number;
}

// A start the host has not answered yet (a sound server that hangs holds it for seconds), and
// whether a stop came meanwhile: that stop ends the start on the host, which then refuses it.
let starting = false;
let stoppedWhileStarting = false;

/** Stops recording when the page thinks it records, or ends a start still under way; the host's
 * refusal changes nothing here. */
export async function stopListening(): Promise<void> {
  if (!practiceStore.getState().recording && !starting) return;
  if (starting) stoppedWhileStarting = true;
  try {
    await invoke('stop_recording');
  } catch {
    // The page stops listening whatever the host says.
  }
  practiceStore.getState().setRecording(false);
}

/** Starts listening, or stops it when the page thinks it records or a start is still under way. */
export async function toggleRecording(): Promise<void> {
  const before = practiceStore.getState();
  if (before.recording || starting) {
    await stopListening();
    const after = practiceStore.getState();
    if (!after.response && after.phase === 'tutoring') after.setPhase('idle');
    return;
  }
  const refusal = requireSession();
  if (refusal) {
    before.setError(refusal);
    return;
  }
  starting = true;
  stoppedWhileStarting = false;
  try {
    await invoke('start_recording');
  } catch (err) {
    // A start the user stopped is no failure to show.
    if (!stoppedWhileStarting) practiceStore.getState().setError(rejectionText(err, MICROPHONE_FALLBACK));
    return;
  } finally {
    starting = false;
  }
  // The host ended it again for that stop, and says so with `recording-changed`.
  if (stoppedWhileStarting) return;
  const store = practiceStore.getState();
  store.setRecording(true);
  store.setError(null);
  if (before.phase === 'idle') store.setPhase('tutoring');
}

export function isUsableTranscript(text: string): boolean {
  const t = text.trim();
  return t.length > 1 && !HALLUCINATION_PATTERNS.some((pattern) => pattern.test(t));
}

export function base64ToBlob(base64: string, type: string): Blob {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return new Blob([bytes], { type });
}

/** Longest wait for one transcription; a reply that never comes would hold every later transcript. */
export const TRANSCRIPTION_TIME_LIMIT_MS = 30_000;

export async function transcribeSegment({ wavBase64, prompt }: { wavBase64: string; prompt: string }): Promise<string> {
  const form = new FormData();
  form.append('file', base64ToBlob(wavBase64, 'audio/wav'), 'segment.wav');
  if (prompt) form.append('prompt', prompt.slice(-TRANSCRIPTION_PROMPT_CHARS));
  const sentWith = currentToken();
  const limit = new AbortController();
  const timer = setTimeout(() => limit.abort(), TRANSCRIPTION_TIME_LIMIT_MS);
  try {
    const res = await fetch(`${serviceUrl()}/v1/audio/transcriptions`, {
      method: 'POST',
      headers: sessionHeaders(),
      body: form,
      signal: limit.signal,
    });
    if (!res.ok) {
      // A late 401 for a session that was replaced meanwhile must not end the new one.
      if (res.status === 401 && (currentToken() === null || currentToken() === sentWith)) void signOut();
      let body: unknown = null;
      try {
        body = await res.json();
      } catch {
        // A body that is not JSON carries no message.
      }
      throw new Error(sanitizeError(errorText(body, TRANSCRIPTION_FALLBACK), TRANSCRIPTION_FALLBACK));
    }
    let body: unknown = null;
    try {
      body = await res.json();
    } catch {
      // The parser's own words ("JSON Parse error: Unrecognized token '<'") mean nothing to the user.
    }
    // Anything but an object is no transcription; counting it as silence would hide a broken reply.
    if (!isRecord(body)) throw new Error(TRANSCRIPTION_FALLBACK);
    return typeof body.text === 'string' ? body.text.trim() : '';
  } catch (err) {
    // The browser's words for an aborted request say nothing useful to the user.
    if (limit.signal.aborted) throw new Error(TRANSCRIPTION_FALLBACK);
    throw err;
  } finally {
    clearTimeout(timer);
  }
}

// Transcriptions finish in any order; their results are applied in the order the segments arrived,
// so a spoken answer or a run of follow-ups reads as it was said.
type Outcome = { ok: true; text: string } | { ok: false; error: unknown; sentWith: string | null };
let nextSegment = 0;
let nextToApply = 0;
const finished = new Map<number, Outcome>();

const followUpQueue: string[] = [];
let drainingFollowUps = false;

function applyOutcome(outcome: Outcome): void {
  const store = practiceStore.getState();
  if (!outcome.ok) {
    // A failure from before a new sign-in belongs to the session that ended.
    if (sessionReplaced(outcome.sentWith)) return;
    const err = outcome.error;
    store.setError(err instanceof Error ? sanitizeError(err.message, TRANSCRIPTION_FALLBACK) : TRANSCRIPTION_FALLBACK);
    return;
  }
  if (!isUsableTranscript(outcome.text)) return;
  // The phase is the one at the moment the transcript is applied, not when the audio arrived.
  if (store.phase === 'answering' || store.phase === 'reviewing') {
    store.appendAnswer(outcome.text);
    return;
  }
  followUpQueue.push(outcome.text);
  void drainFollowUps();
}

function applyFinished(): void {
  while (finished.has(nextToApply)) {
    const outcome = finished.get(nextToApply)!;
    finished.delete(nextToApply);
    nextToApply += 1;
    try {
      applyOutcome(outcome);
    } finally {
      practiceStore.getState().addTranscribing(-1);
      void refreshAccount();
    }
  }
}

export async function handleAudioSegment(payload: AudioSegmentPayload): Promise<void> {
  const refusal = requireSession();
  if (refusal) {
    practiceStore.getState().setError(refusal);
    return;
  }
  const seq = nextSegment++;
  const store = practiceStore.getState();
  store.addTranscribing(1);
  const prompt = `${store.response}\n${store.question}`;
  const sentWith = currentToken();
  let outcome: Outcome;
  try {
    outcome = { ok: true, text: await transcribeSegment({ wavBase64: payload.wav_base64, prompt }) };
  } catch (error) {
    outcome = { ok: false, error, sentWith };
  }
  finished.set(seq, outcome);
  applyFinished();
}

export async function drainFollowUps(): Promise<void> {
  if (drainingFollowUps) return;
  drainingFollowUps = true;
  try {
    while (followUpQueue.length > 0) {
      // Waits for whatever answer streams now, so the two never interleave.
      const phaseWhenTaken = practiceStore.getState().phase;
      let release = tryTakeAnswerTurn();
      const waited = release === null;
      release ??= await takeAnswerTurn();
      try {
        const transcript = followUpQueue.shift();
        if (transcript) await answerFollowUp(transcript, waited, phaseWhenTaken);
      } finally {
        release();
      }
    }
  } finally {
    drainingFollowUps = false;
  }
}

/**
 * A follow-up that had to wait for its turn gives the flow it waited for the last word on the phase
 * and the error box, as if the two had run side by side: a practice question that ends while the
 * follow-up waits stays "answering", so it stays shown and the candidate's next words are collected
 * for its answer. The follow-up moves the phase to "tutoring" only when nothing else moved it.
 */
async function answerFollowUp(transcript: string, waited: boolean, phaseWhenTaken: PracticePhase): Promise<void> {
  if (practiceStore.getState().phase === phaseWhenTaken) practiceStore.getState().setPhase('tutoring');
  let first = true;
  await askAssistant('follow_up', `The interviewer said:\n${transcript}`, (delta) => {
    const store = practiceStore.getState();
    if (first) {
      first = false;
      if (store.response) store.appendResponse('\n\n');
    }
    practiceStore.getState().appendResponse(delta);
  }, { keepError: waited });
}

/** Pending follow-up transcripts, oldest first. */
export function pendingFollowUps(): readonly string[] {
  return followUpQueue;
}
