import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { initialPracticeState, practiceStore } from './practiceStore';

const s = () => practiceStore.getState();

describe('practiceStore', () => {
  beforeEach(() => practiceStore.setState(initialPracticeState));

  it('keeps the last ten remembered questions, oldest first', () => {
    for (let i = 1; i <= 11; i++) s().rememberQuestion(`q${i}`);
    expect(s().history).toEqual(['q2', 'q3', 'q4', 'q5', 'q6', 'q7', 'q8', 'q9', 'q10', 'q11']);
  });

  it.each([
    ['', 'a hash map', 'a hash map'],
    ['I would use  \n', 'a hash map', 'I would use a hash map'],
  ])('appendAnswer %j + %j', (before, text, after) => {
    s().setAnswer(before);
    s().appendAnswer(text);
    expect(s().answer).toBe(after);
  });

  it('never lets the transcription count go below zero', () => {
    s().addTranscribing(-1);
    expect(s().transcribing).toBe(0);
    s().addTranscribing(2);
    s().addTranscribing(-1);
    expect(s().transcribing).toBe(1);
  });

  it('reset keeps history, streaming and recording', () => {
    practiceStore.setState({
      phase: 'reviewed', question: 'q', answer: 'a', response: 'r', error: 'e', transcribing: 3,
      history: ['h'], streaming: true, recording: true,
    });
    s().reset();
    expect(s()).toMatchObject({
      phase: 'idle', question: '', answer: '', response: '', error: null, transcribing: 0,
      history: ['h'], streaming: true, recording: true,
    });
  });
});

describe('practiceStore with streamed pieces in a window that draws frames', () => {
  let frames: (() => void)[] = [];
  const drawFrame = () => {
    vi.advanceTimersByTime(100);
    frames.splice(0).forEach((run) => run());
  };
  beforeEach(() => {
    vi.useFakeTimers();
    frames = [];
    vi.stubGlobal('requestAnimationFrame', (run: () => void) => frames.push(run));
    vi.stubGlobal('cancelAnimationFrame', () => {});
    practiceStore.setState(initialPracticeState);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it('hands the pieces to the store in one update per frame, in order', () => {
    const updates = vi.fn();
    const stop = practiceStore.subscribe(updates);
    s().setResponse('Earlier answer');
    updates.mockClear();
    for (const piece of ['\n\n', '## Thoughts', '\n- one']) s().appendResponse(piece);
    s().appendQuestion('Q');
    expect(s().response).toBe('Earlier answer');
    drawFrame();
    expect(s()).toMatchObject({ response: 'Earlier answer\n\n## Thoughts\n- one', question: 'Q' });
    expect(updates).toHaveBeenCalledTimes(1);
    stop();
  });

  it('hands waiting pieces over before any other change, and drops them for a text replaced directly', () => {
    s().appendResponse('the end');
    s().setStreaming(false);
    expect(s().response).toBe('the end');
    s().appendResponse(' of it');
    s().setResponse('');
    drawFrame();
    expect(s().response).toBe('');
    s().appendResponse('stale');
    practiceStore.setState({ response: 'replaced' });
    drawFrame();
    expect(s().response).toBe('replaced');
  });

  it('still hands the pieces over when no frame comes, as in a hidden window', () => {
    s().appendResponse('hidden');
    vi.advanceTimersByTime(400);
    expect(s().response).toBe('hidden');
  });
});
