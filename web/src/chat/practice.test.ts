import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost } from '../host/fakeHost';
import { authStore } from '../lib/stores';
import { askAssistant } from './assistant';
import { newQuestion, questionRequestText, reviewRequestText, stripQuestionHeading, submitAnswer } from './practice';
import { initialPracticeState, practiceStore } from './practiceStore';

vi.mock('./assistant', async (importOriginal) => ({ ...(await importOriginal<object>()), askAssistant: vi.fn() }));
const ask = vi.mocked(askAssistant);
const state = () => practiceStore.getState();

beforeEach(() => {
  ask.mockReset();
  practiceStore.setState(initialPracticeState);
  authStore.setState({ token: 't' });
});
afterEach(() => vi.useRealTimers());

describe('question request text', () => {
  it.each([
    [[], 'Give me a new practice question.'],
    [['Two sum', 'x'.repeat(300)],
      `Give me a new practice question.\n\nDo not repeat any of these recent questions:\n- Two sum\n- ${'x'.repeat(160)}`],
  ])('history %#', (history, text) => {
    expect(questionRequestText(history)).toBe(text);
  });

  it.each([
    ['## Question\nReverse a list.', 'Reverse a list.'],
    ['# question  \n\n Reverse.', 'Reverse.'],
    ['  Reverse a list.  ', 'Reverse a list.'],
  ])('remembers %j as %j', (text, remembered) => {
    expect(stripQuestionHeading(text)).toBe(remembered);
  });

  it('wraps the review in tags', () => {
    expect(reviewRequestText('Q?', 'A.')).toBe('<question>\nQ?\n</question>\n\n<candidate_answer>\nA.\n</candidate_answer>');
  });
});

describe('practice flows', () => {
  it('stops listening, asks, and moves to answering with the question remembered', async () => {
    const host = installFakeHost('chat').on('stop_recording');
    practiceStore.setState({ recording: true, response: 'old', answer: 'old' });
    ask.mockImplementation(async (_kind, _text, onDelta) => {
      expect(state()).toMatchObject({ phase: 'asking', response: '', answer: '', question: '' });
      onDelta('## Question\nWhat?');
      return '## Question\nWhat?';
    });
    await newQuestion();
    expect(host.invoked('stop_recording')).toHaveLength(1);
    expect(ask.mock.calls[0][0]).toBe('question');
    expect(ask.mock.calls[0][3]!.system).toContain('Pose exactly one medium question');
    expect(state()).toMatchObject({ phase: 'answering', question: '## Question\nWhat?', history: ['What?'], recording: false });
  });

  it('goes back to idle when the question request fails, keeping what streamed', async () => {
    ask.mockImplementation(async (_k, _t, onDelta) => {
      onDelta('## Que');
      return null;
    });
    await newQuestion();
    expect(state()).toMatchObject({ phase: 'idle', question: '## Que', history: [] });
  });

  it('refuses an empty answer and keeps the phase', async () => {
    practiceStore.setState({ phase: 'answering', answer: '   ' });
    await submitAnswer();
    expect(state()).toMatchObject({ phase: 'answering', error: 'Record or type an answer first.' });
    expect(ask).not.toHaveBeenCalled();
  });

  it('waits at most 5 seconds for transcriptions, then reviews with the placeholder question', async () => {
    vi.useFakeTimers();
    practiceStore.setState({ phase: 'answering', answer: ' I would sort. ', transcribing: 1 });
    ask.mockResolvedValue('## Score\n7');
    const done = submitAnswer();
    await vi.advanceTimersByTimeAsync(4999);
    expect(ask).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(ask.mock.calls[0][1]).toBe(reviewRequestText("(The candidate chose their own question; infer it from the answer.)", 'I would sort.'));
    expect(state().phase).toBe('reviewed');
  });

  it('returns to answering when the review fails, keeping the answer', async () => {
    practiceStore.setState({ phase: 'answering', answer: 'mine', question: 'Q' });
    ask.mockResolvedValue(null);
    await submitAnswer();
    expect(state()).toMatchObject({ phase: 'answering', answer: 'mine' });
  });
});
