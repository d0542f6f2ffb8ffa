// The service relaying to an upstream provider: a second instance of the service plays the
// provider, accepting a provider-style key.
import Anthropic, { APIError } from '@anthropic-ai/sdk';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import {
  SERVICE_BIN, SKIP_REASON, control, requests, script, signIn, startService, wav16k, type RunningService,
} from './service';

if (!SERVICE_BIN) console.warn(`service relay tests skipped: ${SKIP_REASON}`);

const KEY = 'upstream-key-7f3a9c1e5b';

describe.skipIf(!SERVICE_BIN)('relay to an upstream provider', () => {
  let upstream: RunningService;
  let front: RunningService;
  let token = '';

  beforeAll(async () => {
    upstream = await startService({ QUORVANE_SERVICE_API_KEY: KEY });
    front = await startService({
      QUORVANE_UPSTREAM_URL: `${upstream.baseUrl}/`,
      QUORVANE_UPSTREAM_KEY: KEY,
      QUORVANE_TRANSCRIBE_URL: upstream.baseUrl,
      QUORVANE_TRANSCRIBE_KEY: KEY,
    });
    token = await signIn(front.baseUrl);
  });
  afterAll(async () => {
    await front?.stop();
    await upstream?.stop();
  });
  beforeEach(async () => {
    await control(front.baseUrl, 'reset');
    await control(upstream.baseUrl, 'reset');
  });

  function client(headers: Record<string, string> = {}) {
    return new Anthropic({
      apiKey: 'placeholder-token-for-relays',
      baseURL: front.baseUrl,
      dangerouslyAllowBrowser: true,
      maxRetries: 1,
      defaultHeaders: { 'x-quorvane-session': token, ...headers },
    });
  }

  async function ask(headers: Record<string, string> = {}) {
    const deltas: string[] = [];
    const stream = client(headers).beta.messages.stream({
      model: 'claude-haiku-4-5',
      max_tokens: 8192,
      messages: [{ role: 'user', content: 'The interviewer said:\nWhy a hash map?' }],
    });
    stream.on('text', (d) => deltas.push(d));
    const final = await stream.finalMessage();
    return { deltas, final };
  }

  it('streams the upstream answer back and sends the upstream only the provider key', async () => {
    await script(upstream.baseUrl, { messages: [{ pieces: ['Relayed ', 'answer'] }] });
    const { deltas, final } = await ask({
      'x-quorvane-kind': 'follow_up', 'x-quorvane-mode': 'coding', 'x-quorvane-language': 'go',
      'x-quorvane-answer-language': 'Spanish',
    });
    expect(deltas).toEqual(['Relayed ', 'answer']);
    expect(final.stop_reason).toBe('end_turn');

    const [seen] = await requests(upstream.baseUrl);
    expect(seen.path).toBe('/v1/messages');
    expect(seen.headers['x-api-key']).toBe('[redacted]');
    expect(seen.headers['x-quorvane-session']).toBeUndefined();
    expect(seen.body.model).toBe('claude-haiku-4-5');
    expect(seen.body.system).toContain('## Thoughts');
    expect(seen.body.system).toContain('in go');
    expect(seen.body.system).toContain('Write everything in Spanish');
    expect(seen.body.messages).toEqual([{ role: 'user', content: 'The interviewer said:\nWhy a hash map?' }]);
    // Neither the key nor the session token shows in any log.
    for (const text of [front.stderr(), upstream.stderr(), JSON.stringify(await requests(front.baseUrl))]) {
      expect(text).not.toContain(KEY);
      expect(text).not.toContain(token);
    }
  });

  it('turns an upstream key rejection into 502, so the user is not signed out', async () => {
    await script(upstream.baseUrl, { messages: [{ status: 401, message: 'invalid x-api-key' }, { status: 401 }] });
    const error = await ask().catch((e) => e);
    expect(error).toBeInstanceOf(APIError);
    expect(error.status).toBe(502);
    expect(error.error.error.message).toBe("We couldn't reach the AI service. Please try again.");
  });

  it('passes rate limits and their retry headers through', async () => {
    await script(upstream.baseUrl, { messages: [{ status: 429, retryAfterMs: 30, message: 'Slow down' }, { pieces: ['ok'] }] });
    const { deltas } = await ask();
    expect(deltas).toEqual(['ok']);
    expect((await requests(front.baseUrl)).map((r) => r.status)).toEqual([429, 200]);
  });

  it('breaks the stream when the upstream stream breaks', async () => {
    await script(upstream.baseUrl, { messages: [{ pieces: ['half'], drop: true }] });
    const error = await ask().catch((e) => e);
    expect(error).toBeInstanceOf(Error);
  });

  it('relays an in-stream error event unchanged', async () => {
    await script(upstream.baseUrl, { messages: [{ pieces: ['x'], streamError: { type: 'api_error', message: 'Internal' } }] });
    const error = await ask().catch((e) => e);
    expect(error).toBeInstanceOf(APIError);
    expect(error.error.error.message).toBe('Internal');
  });

  it('relays a request without streaming as one JSON message', async () => {
    await script(upstream.baseUrl, { messages: [{ pieces: ['whole ', 'reply'] }] });
    const message = await client().beta.messages.create({
      model: 'claude-haiku-4-5', max_tokens: 5, messages: [{ role: 'user', content: 'x' }],
    });
    expect(message.content).toEqual([{ type: 'text', text: 'whole reply' }]);
    expect(message.stop_reason).toBe('end_turn');
  });

  it('relays a transcription with the clip and prompt, and returns the upstream text', async () => {
    await script(upstream.baseUrl, { transcripts: [{ text: 'relayed words' }] });
    const wav = wav16k(1600, (i) => i % 7); // 0.1 s, not silent
    const form = new FormData();
    form.append('file', new Blob([wav as BlobPart], { type: 'audio/wav' }), 'segment.wav');
    form.append('prompt', 'context');
    const res = await fetch(`${front.baseUrl}/v1/audio/transcriptions`, {
      method: 'POST', headers: { 'x-quorvane-session': token }, body: form,
    });
    expect(res.status).toBe(200);
    expect(await res.json()).toEqual({ text: 'relayed words' });
    const [seen] = await requests(upstream.baseUrl);
    expect(seen.form!.prompt).toBe('context');
    expect(seen.form!.model).toBe('whisper-1');
    expect(seen.headers.authorization).toBe('[redacted]');
    const clip = new Uint8Array(await (await fetch(`${upstream.baseUrl}${seen.clip}`)).arrayBuffer());
    expect(Buffer.from(clip).equals(Buffer.from(wav))).toBe(true);
  });

  it('answers 502 when the upstream cannot be reached', async () => {
    const unreachable = await startService({ QUORVANE_UPSTREAM_URL: 'http://127.0.0.1:1', QUORVANE_UPSTREAM_KEY: KEY });
    try {
      const session = await signIn(unreachable.baseUrl);
      const res = await fetch(`${unreachable.baseUrl}/v1/messages?beta=true`, {
        method: 'POST',
        headers: { 'content-type': 'application/json', 'x-quorvane-session': session },
        body: JSON.stringify({ model: 'm', max_tokens: 5, stream: true, messages: [{ role: 'user', content: 'x' }] }),
      });
      expect(res.status).toBe(502);
      expect((await res.json()).error.message).toBe("We couldn't reach the AI service. Please try again.");
    } finally {
      await unreachable.stop();
    }
  });

  it('does not accept the placeholder key in place of a session', async () => {
    const res = await fetch(`${upstream.baseUrl}/account`, { headers: { 'x-api-key': 'placeholder-token-for-relays' } });
    expect(res.status).toBe(401);
  });
});
