import { beforeEach, describe, expect, it } from 'vitest';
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
