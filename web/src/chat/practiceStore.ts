import { create } from 'zustand';

export type PracticePhase = 'idle' | 'asking' | 'answering' | 'reviewing' | 'reviewed' | 'tutoring';

const HISTORY_LIMIT = 10;

export interface PracticeState {
  phase: PracticePhase;
  question: string;
  answer: string;
  response: string;
  streaming: boolean;
  recording: boolean;
  transcribing: number;
  error: string | null;
  history: string[];
  setPhase(phase: PracticePhase): void;
  setQuestion(question: string): void;
  setAnswer(answer: string): void;
  setResponse(response: string): void;
  setStreaming(streaming: boolean): void;
  setRecording(recording: boolean): void;
  setError(error: string | null): void;
  appendQuestion(text: string): void;
  appendResponse(text: string): void;
  appendAnswer(text: string): void;
  addTranscribing(delta: number): void;
  rememberQuestion(question: string): void;
  reset(): void;
}

export const initialPracticeState = {
  phase: 'idle' as PracticePhase,
  question: '',
  answer: '',
  response: '',
  streaming: false,
  recording: false,
  transcribing: 0,
  error: null as string | null,
  history: [] as string[],
};

type StreamedField = 'response' | 'question';

// Pieces of a streamed text arrive far more often than is worth drawing: they wait here and reach the
// store together, in an animation frame at least STREAM_UPDATE_MS after the last update. Each update
// repaints the chat window in software, which costs far more than the text itself; ten a second keep
// the answer moving and within a tenth of a second of the stream. `base` is the text the pieces
// extend: text replaced meanwhile drops them. Without frames (tests in Node) they go at once.
const waiting: Record<StreamedField, { base: string; text: string } | null> = { response: null, question: null };
let scheduled: { cancel(): void } | null = null;
let lastUpdate = -Infinity;
const STREAM_UPDATE_MS = 100;
// A hidden window gets no frames; the text still reaches the store, only less often.
const HIDDEN_UPDATE_MS = 250;

function schedule(run: () => void): { cancel(): void } | null {
  if (typeof requestAnimationFrame !== 'function') return null;
  let frame = 0;
  const wait = Math.max(0, lastUpdate + STREAM_UPDATE_MS - performance.now());
  const early = setTimeout(() => {
    frame = requestAnimationFrame(run);
  }, wait);
  const late = setTimeout(run, wait + HIDDEN_UPDATE_MS);
  return {
    cancel: () => {
      clearTimeout(early);
      clearTimeout(late);
      cancelAnimationFrame(frame);
    },
  };
}

type SetState = (partial: Partial<PracticeState> | ((s: PracticeState) => Partial<PracticeState>)) => void;

// Gives the store's actions a `set` that first hands over the waiting pieces, so every other change
// acts on the whole text, and an `append` for streamed pieces.
function coalesceStreamedText(
  actions: (set: SetState, append: (field: StreamedField, text: string) => void) => PracticeState,
): (rawSet: SetState, get: () => PracticeState) => PracticeState {
  return (rawSet, get) => {
    const flushStreamed = () => {
      scheduled?.cancel();
      scheduled = null;
      const update: Partial<Record<StreamedField, string>> = {};
      for (const field of ['response', 'question'] as const) {
        const w = waiting[field];
        waiting[field] = null;
        if (w && get()[field] === w.base) update[field] = w.base + w.text;
      }
      if (Object.keys(update).length > 0) {
        lastUpdate = performance.now();
        rawSet(update);
      }
    };
    const set: SetState = (partial) => {
      flushStreamed();
      rawSet(partial);
    };
    const append = (field: StreamedField, text: string) => {
      const w = waiting[field];
      if (w) {
        w.text += text;
        return;
      }
      scheduled ??= schedule(flushStreamed);
      if (scheduled === null) {
        set((s) => ({ [field]: s[field] + text }));
        return;
      }
      waiting[field] = { base: get()[field], text };
    };
    return actions(set, append);
  };
}

export const practiceStore = create<PracticeState>()(coalesceStreamedText((set, append) => ({
  ...initialPracticeState,
  setPhase: (phase) => set({ phase }),
  setQuestion: (question) => set({ question }),
  setAnswer: (answer) => set({ answer }),
  setResponse: (response) => set({ response }),
  setStreaming: (streaming) => set({ streaming }),
  setRecording: (recording) => set({ recording }),
  setError: (error) => set({ error }),
  appendQuestion: (text) => append('question', text),
  appendResponse: (text) => append('response', text),
  appendAnswer: (text) => set((s) => ({ answer: s.answer ? `${s.answer.trimEnd()} ${text}` : text })),
  addTranscribing: (delta) => set((s) => ({ transcribing: Math.max(0, s.transcribing + delta) })),
  rememberQuestion: (question) => set((s) => ({ history: [...s.history, question].slice(-HISTORY_LIMIT) })),
  reset: () => set({ phase: 'idle', question: '', answer: '', response: '', error: null, transcribing: 0 }),
})));
