import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, type FakeHost } from '../host/fakeHost';
import { authStore } from '../lib/stores';
import type { AssistantRequest } from './aiRequest';
import { SIGN_IN_MESSAGE } from './assistant';
import {
  handleAudioSegment, isUsableTranscript, pendingFollowUps, toggleRecording, TRANSCRIPTION_FALLBACK, TRANSCRIPTION_TIME_LIMIT_MS,
} from './listening';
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
  vi.useRealTimers();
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
    ['the session it was sent with', 'tok', 1, 'Please sign in again.'],
    ['nobody once the session has ended', null, 1, 'Please sign in again.'],
    // Nor does the new session show the old one's failure.
    ['not a session begun meanwhile', 'new', 0, null],
  ])('answered 401 sign out %s', async (_name, tokenAtReply, signOuts, error) => {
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
    expect(state().error).toBe(error);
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
  it('are answered one at a time and join the answer with blank lines', async () => {
    practiceStore.setState({ response: 'Screenshot answer' });
    segment();
    segment();
    await flush();
    transcriptions[0].reply('First question here');
    transcriptions[1].reply('Second question here');
    await flush();
    expect(requests).toHaveLength(1);
    expect(pendingFollowUps()).toEqual(['Second question here']);
    requests[0].delta('One');
    requests[0].end();
    await flush();
    expect(requests).toHaveLength(2);
    requests[1].delta('Two');
    requests[1].end();
    await flush();
    expect(state().response).toBe('Screenshot answer\n\nOne\n\nTwo');
    expect(requests[1].req.userMessage).toBe('The interviewer said:\nSecond question here');
  });
});

describe('a transcription that never answers', () => {
  it('is given up after 30 s like a failed one, and the segments after it become follow-ups', async () => {
    vi.useFakeTimers();
    let aborted = false;
    const spoken = ['First question here', 'Second question here'];
    let calls = 0;
    vi.stubGlobal('fetch', (_url: string, init: RequestInit) => {
      calls += 1;
      if (calls > 1) return Promise.resolve(new Response(JSON.stringify({ text: spoken[calls - 2] }), { status: 200 }));
      // The first request hangs until the page gives up on it.
      return new Promise<Response>((_resolve, reject) => {
        init.signal!.addEventListener('abort', () => {
          aborted = true;
          reject(new DOMException('The operation was aborted.', 'AbortError'));
        });
      });
    });
    const errors: (string | null)[] = [];
    const unsubscribe = practiceStore.subscribe((s, prev) => {
      if (s.error !== prev.error) errors.push(s.error);
    });
    segment();
    segment();
    segment();
    await vi.advanceTimersByTimeAsync(TRANSCRIPTION_TIME_LIMIT_MS - 1);
    expect(state().transcribing).toBe(3);
    expect(requests).toHaveLength(0);

    await vi.advanceTimersByTimeAsync(1);
    expect(aborted).toBe(true);
    expect(errors[0]).toBe(TRANSCRIPTION_FALLBACK);
    expect(state().transcribing).toBe(0);
    expect(requests.map((r) => r.req.userMessage)).toEqual(['The interviewer said:\nFirst question here']);
    requests[0].end();
    await vi.advanceTimersByTimeAsync(0);
    expect(requests.map((r) => r.req.userMessage)).toEqual([
      'The interviewer said:\nFirst question here',
      'The interviewer said:\nSecond question here',
    ]);
    unsubscribe();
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

  it('a press while the host still starts stops that start, and shows no error for it', async () => {
    let refuse: (text: string) => void = () => {};
    host.on('start_recording', () => new Promise((_, reject) => { refuse = reject; }));
    host.on('stop_recording', () => {
      refuse('recording was stopped before it started');
      return null;
    });
    const first = toggleRecording();
    await flush();
    await toggleRecording();
    await first;
    expect(host.invoked('start_recording')).toHaveLength(1);
    expect(host.invoked('stop_recording')).toHaveLength(1);
    expect(state()).toMatchObject({ recording: false, phase: 'idle', error: null });

    // The next press starts again, and a refusal then is shown.
    host.on('start_recording', () => {
      throw 'cannot connect to the sound server: Timeout';
    });
    await toggleRecording();
    expect(state()).toMatchObject({ recording: false, error: 'cannot connect to the sound server: Timeout' });
  });

  it('a start the host completes as the stop arrives does not leave the page recording', async () => {
    let answer: () => void = () => {};
    host.on('start_recording', () => new Promise((resolve) => { answer = () => resolve(null); }));
    const first = toggleRecording();
    await flush();
    const stop = toggleRecording();
    answer();
    await Promise.all([first, stop]);
    expect(state()).toMatchObject({ recording: false, phase: 'idle', error: null });
  });

  it('needs a session', async () => {
    authStore.setState({ token: null });
    await toggleRecording();
    expect(state().error).toBe(SIGN_IN_MESSAGE);
    expect(host.invoked('start_recording')).toEqual([]);
  });
});
