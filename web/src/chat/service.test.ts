// The AI request and the transcription request against the real local service.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost } from '../host/fakeHost';
import { setBaseUrls } from '../lib/account';
import { authStore, settingsStore } from '../lib/stores';
import { AssistantError, REFUSAL_TEXT, streamAnswer, type AssistantRequest } from './aiRequest';
import { askAssistant, SIGN_IN_MESSAGE } from './assistant';
import { handleAudioSegment, transcribeSegment, TRANSCRIPTION_FALLBACK } from './listening';
import { initialPracticeState, practiceStore } from './practiceStore';
import { DEFAULT_ERROR_FALLBACK } from './sanitizeError';
import { NO_SERVICE_REASON, SERVICE_BIN, startLocalService, type LocalService } from '../../tests/support/localService';
import { wav16k } from '../../tests/service/service';

if (!SERVICE_BIN) console.warn(NO_SERVICE_REASON);

let service: LocalService;
let token: string;

// The page's fetch goes through here, so each test can see the exact request bodies sent.
const sentBodies: unknown[] = [];
const sentUrls: string[] = [];
const realFetch = globalThis.fetch;

describe.skipIf(!SERVICE_BIN)('against the local service', () => {
  beforeAll(async () => {
    service = await startLocalService();
    setBaseUrls(service.url);
    vi.stubGlobal('fetch', (input: RequestInfo | URL, init?: RequestInit) => {
      const url = input instanceof Request ? input.url : String(input);
      if (url.includes('/v1/messages')) sentUrls.push(url);
      if (typeof init?.body === 'string' && url.includes('/v1/messages')) sentBodies.push(JSON.parse(init.body));
      return realFetch(input, init);
    });
  });
  afterAll(async () => {
    vi.unstubAllGlobals();
    await service?.stop();
  });
  beforeEach(async () => {
    sentBodies.length = 0;
    sentUrls.length = 0;
    await service.control('reset');
    token = await service.signIn();
    authStore.setState({ token, account: null });
    practiceStore.setState(initialPracticeState);
  });

  const messages = async () => (await service.requests()).filter((r) => r.path === '/v1/messages');
  const script = (...scripts: unknown[]) => service.control('script', { messages: scripts });
  const explain = (over: Partial<AssistantRequest> = {}) => {
    const deltas: string[] = [];
    const request: AssistantRequest = {
      kind: 'explain',
      mode: 'coding',
      liveAssist: { mode: 'coding', language: 'python', answerLanguage: 'English', customPrompt: '' },
      userMessage: 'Solve the interview question shown in this screenshot.',
      images: [{ dataBase64: '/9j/4AAQ', mime: 'image/jpeg' }],
      onDelta: (d) => deltas.push(d),
      ...over,
    };
    return { deltas, run: () => streamAnswer(request) };
  };

  it('streams the offline answer and sends the headers, model, limits and content in order', async () => {
    const { deltas, run } = explain();
    const text = await run();
    expect(text.length).toBeGreaterThan(0);
    expect(deltas.length).toBeGreaterThan(1);
    expect(deltas.join('')).toBe(text);
    const [logged] = await messages();
    expect(sentUrls).toEqual([`${service.url}/v1/messages?beta=true`]);
    expect(logged.headers).toMatchObject({
      'x-quorvane-session': '[redacted]',
      'x-quorvane-kind': 'explain',
      'x-quorvane-mode': 'coding',
      'x-quorvane-language': 'python',
      'x-quorvane-answer-language': 'English',
    });
    expect(logged.headers['x-quorvane-custom-prompt']).toBeUndefined();
    expect(sentBodies).toEqual([
      {
        model: 'claude-haiku-4-5',
        max_tokens: 8192,
        messages: [
          {
            role: 'user',
            content: [
              { type: 'image', source: { type: 'base64', media_type: 'image/jpeg', data: '/9j/4AAQ' } },
              { type: 'text', text: 'Solve the interview question shown in this screenshot.' },
            ],
          },
        ],
        stream: true,
      },
    ]);
  });

  it('carries a custom prompt with a line break and non-Latin-1 text percent-encoded', async () => {
    const customPrompt = 'Réponds en bref\nи по-русски 日本';
    const { run } = explain({ liveAssist: { mode: 'coding', language: 'go', answerLanguage: 'French', customPrompt } });
    await run();
    const [logged] = await messages();
    expect(logged.headers['x-quorvane-custom-prompt-encoding']).toBe('percent');
    expect(logged.customPrompt).toBe(customPrompt);
  });

  it('carries the whole 1,500-character prompt, however long it gets once encoded', async () => {
    const customPrompt = '字'.repeat(1500);
    const { run } = explain({ liveAssist: { mode: 'coding', language: 'go', answerLanguage: 'English', customPrompt } });
    await run();
    const [logged] = await messages();
    expect(logged.customPrompt).toBe(customPrompt);
  });

  it('hands on every delta and returns the answer as received: empty pieces, "\\r\\n" and lone "\\r" included', async () => {
    const pieces = ['# A\r', '\nB\r\r', '', 'C\r\n', '\r\nD', ''];
    await script({ pieces });
    const { deltas, run } = explain();
    expect(await run()).toBe(pieces.join(''));
    expect(deltas).toEqual(pieces);
  });

  it('fails a refusal after delivering its text', async () => {
    await script({ pieces: ['Partial '], stopReason: 'refusal' });
    const { deltas, run } = explain();
    await expect(run()).rejects.toThrow(REFUSAL_TEXT);
    expect(deltas).toEqual(['Partial ']);
  });

  it.each([
    ['the body text of an error status', { status: 403, body: { error: 'Your plan has run out.' } }, 'Your plan has run out.', 403],
    ['the nested message', { status: 400, message: 'Image too large.' }, 'Image too large.', 400],
    ['a provider leak as the fallback', { status: 400, message: 'Provider returned error from upstream' }, DEFAULT_ERROR_FALLBACK, 400],
    ['a 401 as a plain error', { status: 401, message: 'Please sign in again.' }, 'Please sign in again.', 401],
  ])('shows %s', async (_name, reply, message, status) => {
    await script(reply);
    const { run } = explain();
    const err = (await run().catch((e) => e)) as AssistantError;
    expect(err).toBeInstanceOf(AssistantError);
    expect(err.message).toBe(message);
    expect(err.status).toBe(status);
    expect(await messages()).toHaveLength(1);
    expect(authStore.getState().token).toBe(token);
  });

  it('ends with the message of an error inside the stream, keeping the text so far', async () => {
    await script({ pieces: ['So far'], streamError: { type: 'overloaded_error', message: 'The AI is busy right now.' } });
    const { deltas, run } = explain();
    const err = (await run().catch((e) => e)) as AssistantError;
    expect(err.message).toBe('The AI is busy right now.');
    expect(err.status).toBeUndefined();
    expect(deltas).toEqual(['So far']);
    expect(await messages()).toHaveLength(1);
  });

  it('does not repeat a stream that broke after it started', async () => {
    await script({ pieces: ['Half an'], drop: true });
    const { deltas, run } = explain();
    await expect(run()).rejects.toBeInstanceOf(Error);
    expect(deltas).toEqual(['Half an']);
    expect(await messages()).toHaveLength(1);
  });

  it('retries a server error once and then succeeds', async () => {
    await script({ status: 500, message: 'Temporary failure.', retryAfterMs: 0 }, { pieces: ['Second ', 'try'] });
    const { run } = explain();
    expect(await run()).toBe('Second try');
    expect((await messages()).map((r) => r.status)).toEqual([500, 200]);
  });

  it('gives up after a second server error', async () => {
    await script({ status: 503, message: 'Still down.', retryAfterMs: 0 }, { status: 503, message: 'Still down.', retryAfterMs: 0 });
    await expect(explain().run()).rejects.toThrow('Still down.');
    expect(await messages()).toHaveLength(2);
  });

  it('tries an unreachable service twice and says so', async () => {
    setBaseUrls('http://127.0.0.1:9');
    try {
      // The client library's own wording for a refused connection.
      await expect(explain().run()).rejects.toThrow(/^Connection/);
      expect(sentUrls).toEqual(['http://127.0.0.1:9/v1/messages?beta=true', 'http://127.0.0.1:9/v1/messages?beta=true']);
    } finally {
      setBaseUrls(service.url);
    }
  });

  describe('askAssistant', () => {
    it('refuses without a session and sends nothing', async () => {
      authStore.setState({ token: null });
      expect(await askAssistant('explain', 'x', () => {})).toBeNull();
      expect(practiceStore.getState()).toMatchObject({ error: SIGN_IN_MESSAGE, streaming: false });
      expect(await messages()).toEqual([]);
    });

    it('streams, settles the busy flag and refreshes the account once', async () => {
      settingsStore.setState({ mode: 'behavioral' });
      practiceStore.setState({ error: 'old' });
      const seen: boolean[] = [];
      const text = await askAssistant('question', 'Give me a new practice question.', () => {
        seen.push(practiceStore.getState().streaming);
      }, { system: 'You are Quorvane.' });
      expect(text).toContain('Question');
      expect(seen.every(Boolean)).toBe(true);
      expect(practiceStore.getState()).toMatchObject({ error: null, streaming: false });
      await vi.waitFor(async () => expect((await service.requests()).filter((r) => r.path === '/account')).toHaveLength(1));
      const [logged] = await messages();
      expect(logged.headers['x-quorvane-mode']).toBe('behavioral');
      expect(logged.headers['x-quorvane-language']).toBeUndefined();
      expect(sentBodies[0]).toMatchObject({ max_tokens: 16000, system: 'You are Quorvane.' });
    });

    it('resolves to the empty text when the model says nothing', async () => {
      await script({ pieces: [] });
      expect(await askAssistant('explain', 'x', () => {})).toBe('');
    });

    it('puts the filtered failure in the error box and resolves to null', async () => {
      await script({ status: 400, message: 'openrouter/some-model:free failed' });
      expect(await askAssistant('explain', 'x', () => {})).toBeNull();
      expect(practiceStore.getState().error).toBe(DEFAULT_ERROR_FALLBACK);
    });
  });

  describe('transcription', () => {
    // Half a second of silence.
    const wavBase64 = () => wav16k(8000).toString('base64');
    const transcripts = (...scripts: unknown[]) => service.control('script', { transcripts: scripts });
    const logged = async () => (await service.requests()).filter((r) => r.path === '/v1/audio/transcriptions');

    it('posts the clip and the last 800 characters of context, and trims the transcript', async () => {
      await transcripts({ text: '  What is the time complexity of binary search?  ' });
      const text = await transcribeSegment({ wavBase64: wavBase64(), prompt: 'p'.repeat(1000) });
      expect(text).toBe('What is the time complexity of binary search?');
      const [req] = await logged();
      expect(req.headers['x-quorvane-session']).toBe('[redacted]');
      expect(req.form).toEqual({
        file: { filename: 'segment.wav', contentType: 'audio/wav', bytes: 44 + 16000 },
        prompt: 'p'.repeat(800),
      });
    });

    it('sends no prompt for an empty context', async () => {
      await transcripts({ text: 'hello there' });
      await transcribeSegment({ wavBase64: wavBase64(), prompt: '' });
      const [req] = await logged();
      expect(Object.keys(req.form ?? {})).toEqual(['file']);
    });

    it.each([
      ['a service message', { status: 429, message: 'Transcription limit reached.' }, 'Transcription limit reached.'],
      ['a message that names the provider', { status: 502, message: 'upstream timeout' }, TRANSCRIPTION_FALLBACK],
      ['a body without a message', { status: 500, body: { nope: 1 } }, TRANSCRIPTION_FALLBACK],
    ])('fails with %s', async (_name, reply, message) => {
      await transcripts(reply);
      await expect(transcribeSegment({ wavBase64: wavBase64(), prompt: '' })).rejects.toThrow(message);
    });

    it('signs out on a 401', async () => {
      const host = installFakeHost('chat').on('sign_out');
      await transcripts({ status: 401, message: 'Please sign in again.' });
      await expect(transcribeSegment({ wavBase64: wavBase64(), prompt: '' })).rejects.toThrow('Please sign in again.');
      expect(host.invoked('sign_out')).toHaveLength(1);
    });
  });

  describe('a failure on the way to an answer', () => {
    const wavBase64 = wav16k(8000).toString('base64');
    const speak = () => handleAudioSegment({ wav_base64: wavBase64, duration_ms: 500, ended_at: 1 });
    const errors: string[] = [];
    let unsubscribe = () => {};
    beforeEach(() => {
      installFakeHost('chat');
      errors.length = 0;
      unsubscribe = practiceStore.subscribe((s, prev) => {
        if (s.error !== null && s.error !== prev.error) errors.push(s.error);
      });
    });
    afterEach(() => unsubscribe());
    const settled = () =>
      vi.waitFor(() => expect(practiceStore.getState()).toMatchObject({ streaming: false, transcribing: 0 }), { timeout: 5000 });

    it.each([
      ['a transcription reply that is not JSON', { raw: '<html>Bad gateway</html>' }, [], TRANSCRIPTION_FALLBACK],
      ['a stream cut mid-answer', { text: 'What is a heap?' }, [{ pieces: ['## Thoughts\nHalf an'], drop: true }], 'Connection error.'],
      ['a 529 with retry headers', { text: 'What is a heap?' },
        [1, 2].map(() => ({ status: 529, message: 'The AI is overloaded. Please try again.', retryAfterMs: 20, retryAfter: 1 })),
        'The AI is overloaded. Please try again.'],
    ])('%s ends with one clear error and the next question is answered', async (_name, transcript, replies, error) => {
      await service.control('script', { transcripts: [transcript, { text: 'And the time complexity?' }], messages: replies });
      await speak();
      await settled();
      expect(errors).toEqual([error]);
      const before = practiceStore.getState().response;

      await speak();
      await vi.waitFor(() => expect(practiceStore.getState().response.length).toBeGreaterThan(before.length), { timeout: 5000 });
      await settled();
      expect(practiceStore.getState().error).toBeNull();
      expect(practiceStore.getState().response).toContain('## Thoughts');
      const asked = (await messages()).map((r) => r.headers['x-quorvane-kind']);
      expect(asked.at(-1)).toBe('follow_up');
    });
  });
});
