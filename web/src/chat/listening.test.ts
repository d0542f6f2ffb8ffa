import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, type FakeHost } from '../host/fakeHost';
import { authStore } from '../lib/stores';
import type { AssistantRequest } from './aiRequest';
import { askAssistant, SIGN_IN_MESSAGE } from './assistant';
import { handleAudioSegment, isUsableTranscript, pendingFollowUps, toggleRecording } from './listening';
import { initialPracticeState, practiceStore } from './practiceStore';

interface Pending {
  req: AssistantRequest;
  delta(text: string): void;
  end(): void;
}
const requests: Pending[] = [];
vi.mock('./aiRequest', () => ({
  streamAnswer: (req: AssistantRequest) =>
    new Promise<string>((resolve) => {
      let text = '';
      requests.push({ req, delta: (d) => { text += d; req.onDelta(d); }, end: () => resolve(text) });
    }),
}));
vi.mock('../lib/account', async (importOriginal) => ({
  ...(await importOriginal<object>()),
  refreshAccount: vi.fn(async () => null),
}));

// Each transcription waits until the test answers it, so completions can come in any order.
interface Transcription {
  prompt: string | null;
  reply(text: string): void;
}
const transcriptions: Transcription[] = [];
const flush = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};
const state = () => practiceStore.getState();
let host: FakeHost;

beforeEach(() => {
  requests.length = 0;
  transcriptions.length = 0;
  practiceStore.setState(initialPracticeState);
  authStore.setState({ token: 'tok', account: null });
  host = installFakeHost('chat').on('start_recording').on('stop_recording');
  vi.stubGlobal('fetch', async (_url: string, init: RequestInit) => {
    const form = init.body as FormData;
    return new Promise<Response>((resolve) => {
      transcriptions.push({
        prompt: form.get('prompt') as string | null,
        reply: (text) => resolve(new Response(JSON.stringify({ text }), { status: 200 })),
      });
    });
  });
});
// Transcripts are applied in segment order across the page's life: settle everything a test left open.
afterEach(async () => {
  for (const t of transcriptions) t.reply('');
  await flush();
  for (const r of requests) r.end();
  await flush();
  vi.unstubAllGlobals();
});

const segment = () => void handleAudioSegment({ wav_base64: btoa('RIFF'), duration_ms: 1000, ended_at: 1 });

describe('isUsableTranscript', () => {
  it.each([
    ['', false], ['a', false], ['  ok  ', false], ['Thank you.', false], ['thanks so much for watching!', false],
    ['Ummm', false], ['hmm!!', false], ['[BLANK_AUDIO]', false], ['music', false], ['Subtitles by someone', false],
    ['Can you explain your approach?', true], ['OK, next question', true],
  ])('%j → %s', (text, usable) => {
    expect(isUsableTranscript(text)).toBe(usable);
  });
});

describe('transcripts', () => {
  it('apply in segment order when transcriptions finish out of order', async () => {
    practiceStore.setState({ phase: 'answering' });
    segment();
    segment();
    await flush();
    expect(state().transcribing).toBe(2);
    transcriptions[1].reply('a hash map');
    await flush();
    expect(state().answer).toBe('');
    expect(state().transcribing).toBe(2);
    transcriptions[0].reply('I would use');
    await flush();
    expect(state().answer).toBe('I would use a hash map');
    expect(state().transcribing).toBe(0);
  });

  it('send the context, with a lone line break when there is none', async () => {
    segment();
    practiceStore.setState({ response: 'x'.repeat(1000) });
    segment();
    await flush();
    expect(transcriptions[0].prompt).toBe('\n');
    expect(transcriptions[1].prompt).toBe('x'.repeat(799) + '\n');
  });

  it('are routed by the phase when they are applied', async () => {
    practiceStore.setState({ phase: 'answering' });
    segment();
    await flush();
    practiceStore.setState({ phase: 'reviewed' });
    transcriptions[0].reply('What about memory?');
    await flush();
    expect(state().answer).toBe('');
    expect(requests).toHaveLength(1);
    expect(requests[0].req).toMatchObject({ kind: 'follow_up', userMessage: 'The interviewer said:\nWhat about memory?' });
    expect(state().phase).toBe('tutoring');
  });

  it.each([
    ['the session it was sent with', 'tok', 1],
    ['nobody once the session has ended', null, 1],
    ['not a session begun meanwhile', 'new', 0],
  ])('answered 401 sign out %s', async (_name, tokenAtReply, signOuts) => {
    host.on('sign_out');
    let reply401 = () => {};
    vi.stubGlobal('fetch', () => new Promise<Response>((resolve) => {
      reply401 = () => resolve(new Response(JSON.stringify({ error: 'Please sign in again.' }), { status: 401 }));
    }));
    segment();
    await flush();
    authStore.setState({ token: tokenAtReply });
    reply401();
    await flush();
    expect(host.invoked('sign_out')).toHaveLength(signOuts);
    expect(state().error).toBe('Please sign in again.');
  });

  it('are refused without a session', async () => {
    authStore.setState({ token: null });
    segment();
    await flush();
    expect(transcriptions).toHaveLength(0);
    expect(state().error).toBe(SIGN_IN_MESSAGE);
  });
});

describe('follow-ups', () => {
  it('queue behind a streaming answer and join with blank lines', async () => {
    void askAssistant('explain', 'Solve it', (d) => practiceStore.getState().appendResponse(d));
    requests[0].delta('Screenshot answer');
    segment();
    segment();
    await flush();
    transcriptions[0].reply('First question here');
    transcriptions[1].reply('Second question here');
    await flush();
    expect(requests).toHaveLength(1);
    expect(pendingFollowUps()).toHaveLength(1);
    requests[0].end();
    await flush();
    expect(requests).toHaveLength(2);
    requests[1].delta('One');
    requests[1].end();
    await flush();
    expect(requests).toHaveLength(3);
    requests[2].delta('Two');
    requests[2].end();
    await flush();
    expect(state().response).toBe('Screenshot answer\n\nOne\n\nTwo');
    expect(requests[2].req.userMessage).toBe('The interviewer said:\nSecond question here');
  });

  it('do not wait for a practice question, which streams elsewhere', async () => {
    void askAssistant('question', 'Give me a new practice question.', (d) => practiceStore.getState().appendQuestion(d));
    segment();
    await flush();
    transcriptions[0].reply('What about memory?');
    await flush();
    expect(requests.map((r) => r.req.kind)).toEqual(['question', 'follow_up']);
  });
});

describe('toggleRecording', () => {
  it('starts from idle into tutoring and stops back to idle when nothing was answered', async () => {
    await toggleRecording();
    expect(state()).toMatchObject({ recording: true, phase: 'tutoring', error: null });
    await toggleRecording();
    expect(state()).toMatchObject({ recording: false, phase: 'idle' });
    expect(host.invoked('stop_recording')).toHaveLength(1);
  });

  it('shows the host text when recording cannot start', async () => {
    host.on('start_recording', () => {
      throw 'no microphone found';
    });
    await toggleRecording();
    expect(state()).toMatchObject({ recording: false, error: 'no microphone found' });
  });

  it('needs a session', async () => {
    authStore.setState({ token: null });
    await toggleRecording();
    expect(state().error).toBe(SIGN_IN_MESSAGE);
    expect(host.invoked('start_recording')).toEqual([]);
  });
});
