import { askAssistant, takeAnswerTurn } from './assistant';
import { practiceStore } from './practiceStore';
import { buildQuestionPrompt, buildReviewPrompt } from './prompts';
import { practicePreferences } from './preferences';
import { stopListening } from './listening';

export const NEW_QUESTION_TEXT = 'Give me a new practice question.';
export const EMPTY_ANSWER_MESSAGE = 'Record or type an answer first.';
export const OWN_QUESTION_PLACEHOLDER = "(The candidate chose their own question; infer it from the answer.)";
const REMEMBERED_CHARS = 160;
const TRANSCRIBING_POLLS = 20;
const TRANSCRIBING_POLL_MS = 250;

export function questionRequestText(history: string[]): string {
  if (history.length === 0) return NEW_QUESTION_TEXT;
  const lines = history.map((q) => `- ${q.slice(0, REMEMBERED_CHARS)}`).join('\n');
  return `${NEW_QUESTION_TEXT}\n\nDo not repeat any of these recent questions:\n${lines}`;
}

export function stripQuestionHeading(text: string): string {
  return text.replace(/^#+\s*question\s*/i, '').trim();
}

export function reviewRequestText(question: string, answer: string): string {
  return `<question>\n${question}\n</question>\n\n<candidate_answer>\n${answer}\n</candidate_answer>`;
}

// A second press while the same flow waits or streams is the same request, not another one.
let questionPending = false;
let reviewPending = false;

export async function newQuestion(): Promise<void> {
  if (questionPending) return;
  questionPending = true;
  try {
    await stopListening();
    // Asked for whatever runs, so it waits its turn: clearing the texts now would wipe an answer
    // that is still streaming.
    const release = await takeAnswerTurn();
    try {
      await askQuestion();
    } finally {
      release();
    }
  } finally {
    questionPending = false;
  }
}

async function askQuestion(): Promise<void> {
  const store = practiceStore.getState();
  store.setQuestion('');
  store.setAnswer('');
  store.setResponse('');
  store.setPhase('asking');
  const text = await askAssistant(
    'question',
    questionRequestText(practiceStore.getState().history),
    (delta) => practiceStore.getState().appendQuestion(delta),
    { system: buildQuestionPrompt(practicePreferences()) },
  );
  if (text === null) {
    practiceStore.getState().setPhase('idle');
    return;
  }
  practiceStore.getState().rememberQuestion(stripQuestionHeading(text));
  practiceStore.getState().setPhase('answering');
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export async function submitAnswer(): Promise<void> {
  if (reviewPending) return;
  reviewPending = true;
  try {
    await stopListening();
    for (let i = 0; i < TRANSCRIBING_POLLS && practiceStore.getState().transcribing > 0; i++) {
      await sleep(TRANSCRIBING_POLL_MS);
    }
    const release = await takeAnswerTurn();
    try {
      await review();
    } finally {
      release();
    }
  } finally {
    reviewPending = false;
  }
}

async function review(): Promise<void> {
  const answer = practiceStore.getState().answer.trim();
  if (!answer) {
    practiceStore.getState().setError(EMPTY_ANSWER_MESSAGE);
    return;
  }
  practiceStore.getState().setResponse('');
  practiceStore.getState().setPhase('reviewing');
  const question = practiceStore.getState().question.trim() || OWN_QUESTION_PLACEHOLDER;
  const text = await askAssistant(
    'review',
    reviewRequestText(question, answer),
    (delta) => practiceStore.getState().appendResponse(delta),
    { system: buildReviewPrompt(practicePreferences()) },
  );
  practiceStore.getState().setPhase(text === null ? 'answering' : 'reviewed');
}
