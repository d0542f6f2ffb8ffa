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

// Pieces of a streamed text arrive far more often than the window is drawn: they wait here and reach
// the store once per frame, so the chat renders once per frame and not once per piece. `base` is the
// text they extend; text replaced meanwhile drops them. Without frames (tests in Node) they go at once.
const waiting: Record<StreamedField, { base: string; text: string } | null> = { response: null, question: null };
let frame: { cancel(): void } | null = null;
// A hidden window gets no frames; the text still reaches the store, only less often.
const HIDDEN_FLUSH_MS = 250;

function nextFrame(run: () => void): { cancel(): void } | null {
  if (typeof requestAnimationFrame !== 'function') return null;
  const id = requestAnimationFrame(run);
  const timer = setTimeout(run, HIDDEN_FLUSH_MS);
  return {
    cancel: () => {
      cancelAnimationFrame(id);
      clearTimeout(timer);
    },
  };
}

export const practiceStore = create<PracticeState>()((rawSet, get) => {
  const flushStreamed = () => {
    frame?.cancel();
    frame = null;
    const update: Partial<Record<StreamedField, string>> = {};
    for (const field of ['response', 'question'] as const) {
      const w = waiting[field];
      waiting[field] = null;
      if (w && get()[field] === w.base) update[field] = w.base + w.text;
    }
    if (Object.keys(update).length > 0) rawSet(update);
  };
  // Everything but a streamed piece first hands over what waits, so it acts on the whole text.
  const set = (partial: Partial<PracticeState> | ((s: PracticeState) => Partial<PracticeState>)) => {
    flushStreamed();
    rawSet(partial);
  };
  const append = (field: StreamedField, text: string) => {
    const w = waiting[field];
    if (w) {
      w.text += text;
      return;
    }
    frame ??= nextFrame(flushStreamed);
    if (frame === null) {
      set((s) => ({ [field]: s[field] + text }));
      return;
    }
    waiting[field] = { base: get()[field], text };
  };
  return {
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
  };
});
