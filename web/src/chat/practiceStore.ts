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

export const practiceStore = create<PracticeState>()((set) => ({
  ...initialPracticeState,
  setPhase: (phase) => set({ phase }),
  setQuestion: (question) => set({ question }),
  setAnswer: (answer) => set({ answer }),
  setResponse: (response) => set({ response }),
  setStreaming: (streaming) => set({ streaming }),
  setRecording: (recording) => set({ recording }),
  setError: (error) => set({ error }),
  appendQuestion: (text) => set((s) => ({ question: s.question + text })),
  appendResponse: (text) => set((s) => ({ response: s.response + text })),
  appendAnswer: (text) => set((s) => ({ answer: s.answer ? `${s.answer.trimEnd()} ${text}` : text })),
  addTranscribing: (delta) => set((s) => ({ transcribing: Math.max(0, s.transcribing + delta) })),
  rememberQuestion: (question) => set((s) => ({ history: [...s.history, question].slice(-HISTORY_LIMIT) })),
  reset: () => set({ phase: 'idle', question: '', answer: '', response: '', error: null, transcribing: 0 }),
}));

