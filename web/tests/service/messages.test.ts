// The Messages stream of the real service, read by the provider's official SDK the way the chat
// page reads it: offline answers and every scripted failure.
import Anthropic, { APIError, APIUserAbortError } from '@anthropic-ai/sdk';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import {
  SERVICE_BIN, SKIP_REASON, control, parseSse, requests, script, signIn, startService, waitUntil,
  type RunningService,
} from './service';

if (!SERVICE_BIN) console.warn(`service tests skipped: ${SKIP_REASON}`);

const PNG = { type: 'image' as const, source: { type: 'base64' as const, media_type: 'image/png' as const, data: 'iVBORw0KGgo=' } };

describe.skipIf(!SERVICE_BIN)('Messages stream through the SDK', () => {
  let service: RunningService;
  let token = '';

  beforeAll(async () => {
    service = await startService();
    token = await signIn(service.baseUrl);
  });
  afterAll(async () => service?.stop());
  beforeEach(async () => control(service.baseUrl, 'reset'));

  function client(headers: Record<string, string> = {}, sessionToken: string | null = token) {
    return new Anthropic({
      apiKey: 'placeholder-token-for-relays',
      baseURL: service.baseUrl,
      dangerouslyAllowBrowser: true,
      maxRetries: 1,
      defaultHeaders: { ...(sessionToken ? { 'x-quorvane-session': sessionToken } : {}), ...headers },
    });
  }

  async function ask(
    headers: Record<string, string>,
    content: Anthropic.Beta.BetaContentBlockParam[] | string = 'What is a hash map?',
    extra: { system?: string } = {},
  ) {
    const deltas: string[] = [];
    const stream = client(headers).beta.messages.stream({
      model: 'claude-haiku-4-5',
      max_tokens: 8192,
      ...extra,
      messages: [{ role: 'user', content }],
    });
    stream.on('text', (delta) => deltas.push(delta));
    const final = await stream.finalMessage();
    const text = final.content.map((b) => (b.type === 'text' ? b.text : '')).join('');
    return { deltas, final, text };
  }

  it('streams an offline explain answer in the sections the chat page renders', async () => {
    const { deltas, final, text } = await ask(
      { 'x-quorvane-kind': 'explain', 'x-quorvane-mode': 'coding', 'x-quorvane-language': 'cpp' },
      [PNG, PNG, { type: 'text', text: 'Find two numbers that add up to a target.' }],
    );
    expect(final.stop_reason).toBe('end_turn');
    expect(final.model).toBe('claude-haiku-4-5');
    expect(deltas.length).toBeGreaterThan(5);
    expect(deltas.join('')).toBe(text);
    expect(text.match(/^## .+$/gm)).toEqual(['## Thoughts', '## Code', '## Complexity']);
    expect(text).toContain('I looked at 2 screenshots.');
    expect(text).toContain('“Find two numbers that add up to a target.”');
    expect(text).toContain('```cpp\n');
  });

  it.each([
    ['question', { 'x-quorvane-mode': 'behavioral' }, '', ['## Question']],
    ['review', { 'x-quorvane-mode': 'coding' }, 'Format:\n## Score\n## Complexity',
      ['## Score', '## What went well', '## What to improve', '## Model answer', '## Complexity']],
    ['review', { 'x-quorvane-mode': 'behavioral' }, 'Format:\n## Score',
      ['## Score', '## What went well', '## What to improve', '## Model answer']],
    ['follow_up', { 'x-quorvane-mode': 'system_design' }, '', ['## Thoughts', '## Design', '## Trade-offs']],
    ['follow_up', { 'x-quorvane-mode': 'behavioral' }, '', ['## Thoughts', '## Example answer']],
  ])('answers kind %s %j offline with its sections', async (kind, headers, system, sections) => {
    const { text } = await ask({ 'x-quorvane-kind': kind, ...headers }, 'I would use a hash map.', system ? { system } : {});
    expect(text.match(/^## .+$/gm)).toEqual(sections);
  });

  it('gives the same offline answer to the same request', async () => {
    const headers = { 'x-quorvane-kind': 'question', 'x-quorvane-mode': 'coding' };
    const first = await ask(headers, 'Ask me something', { system: 'medium' });
    const second = await ask(headers, 'Ask me something', { system: 'medium' });
    expect(second.text).toBe(first.text);
  });

  it('sends the frames of the wire format in order, each with its event line', async () => {
    const res = await fetch(`${service.baseUrl}/v1/messages?beta=true`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'x-quorvane-session': token, 'x-quorvane-kind': 'explain' },
      body: JSON.stringify({ model: 'm', max_tokens: 10, stream: true, messages: [{ role: 'user', content: 'hi' }] }),
    });
    expect(res.headers.get('content-type')).toContain('text/event-stream');
    const frames = parseSse(await res.text());
    for (const f of frames) expect(f.event).toBe(f.data.type);
    const names = frames.map((f) => f.event);
    const deltas = names.filter((n) => n === 'content_block_delta').length;
    expect(deltas).toBeGreaterThan(1);
    expect(names).toEqual([
      'message_start', 'content_block_start', 'ping', ...Array(deltas).fill('content_block_delta'),
      'content_block_stop', 'message_delta', 'message_stop',
    ]);
    expect(frames.at(-2)!.data.delta.stop_reason).toBe('end_turn');
  });

  it('decodes a percent-encoded custom prompt and uses it', async () => {
    const prompt = 'Réponds en français\nsois bref';
    const { text } = await ask({
      'x-quorvane-kind': 'explain',
      'x-quorvane-custom-prompt': encodeURIComponent(prompt),
      'x-quorvane-custom-prompt-encoding': 'percent',
    });
    expect(text).toContain('Following your instructions: “Réponds en français sois bref”');
    const [logged] = (await requests(service.baseUrl)).filter((r) => r.path === '/v1/messages');
    expect(logged.customPrompt).toBe(prompt);
    expect(logged.headers['x-quorvane-session']).toBe('[redacted]');
    expect(JSON.stringify(await requests(service.baseUrl))).not.toContain(token);
  });

  it('streams scripted pieces exactly', async () => {
    await script(service.baseUrl, { messages: [{ pieces: ['Hello', ', ', 'world'] }] });
    const { deltas, text, final } = await ask({ 'x-quorvane-kind': 'explain' });
    expect(deltas).toEqual(['Hello', ', ', 'world']);
    expect(text).toBe('Hello, world');
    expect(final.stop_reason).toBe('end_turn');
  });

  it('delivers the text of a refusal and ends with stop reason refusal', async () => {
    await script(service.baseUrl, { messages: [{ pieces: ['I started'], stopReason: 'refusal' }] });
    const { deltas, final } = await ask({ 'x-quorvane-kind': 'review' });
    expect(deltas).toEqual(['I started']);
    expect(final.stop_reason).toBe('refusal');
  });

  it('answers a scripted error status with the error body the page reads', async () => {
    await script(service.baseUrl, { messages: [{ status: 400, message: 'Please sign in to use this.' }] });
    const error = await ask({}).catch((e) => e);
    expect(error).toBeInstanceOf(APIError);
    expect(error.status).toBe(400);
    expect(error.error.error.message).toBe('Please sign in to use this.');
    expect((await requests(service.baseUrl)).length).toBe(1); // 400 is not retried
  });

  it('lets the SDK retry once after the wait retry-after-ms asks for', async () => {
    await script(service.baseUrl, { messages: [{ status: 429, retryAfterMs: 40 }, { pieces: ['second try'] }] });
    const { text } = await ask({});
    expect(text).toBe('second try');
    const log = await requests(service.baseUrl);
    expect(log.map((r) => r.status)).toEqual([429, 200]);
  });

  it('fails after one retry of an overloaded service, and not at all when told not to retry', async () => {
    await script(service.baseUrl, { messages: [{ status: 529, retryAfterMs: 0 }, { status: 529, retryAfterMs: 0 }] });
    const error = await ask({}).catch((e) => e);
    expect(error.status).toBe(529);
    expect(error.error.error.type).toBe('overloaded_error');
    expect((await requests(service.baseUrl)).length).toBe(2);

    await control(service.baseUrl, 'reset');
    await script(service.baseUrl, { messages: [{ status: 500, shouldRetry: false, message: 'Boom' }] });
    const second = await ask({}).catch((e) => e);
    expect(second.status).toBe(500);
    expect((await requests(service.baseUrl)).length).toBe(1);
  });

  it('ends the stream with an error event after the delivered text', async () => {
    await script(service.baseUrl, {
      messages: [{ pieces: ['partial '], streamError: { type: 'overloaded_error', message: 'Overloaded' } }],
    });
    const deltas: string[] = [];
    const stream = client().beta.messages.stream({ model: 'm', max_tokens: 5, messages: [{ role: 'user', content: 'x' }] });
    stream.on('text', (d) => deltas.push(d));
    const error = await stream.finalMessage().catch((e) => e);
    expect(error).toBeInstanceOf(APIError);
    expect(error.error.error.message).toBe('Overloaded');
    expect(deltas).toEqual(['partial ']);
  });

  it('reports a dropped connection as a failure and does not repeat the request', async () => {
    await script(service.baseUrl, { messages: [{ pieces: ['a', 'b'], drop: true }, { pieces: ['never'] }] });
    const deltas: string[] = [];
    const stream = client().beta.messages.stream({ model: 'm', max_tokens: 5, messages: [{ role: 'user', content: 'x' }] });
    stream.on('text', (d) => deltas.push(d));
    const error = await stream.finalMessage().catch((e) => e);
    expect(error).toBeInstanceOf(Error);
    expect(deltas.join('')).not.toContain('never');
    expect((await requests(service.baseUrl)).length).toBe(1);
  });

  it('holds a stream open until released, then completes it', async () => {
    await script(service.baseUrl, { messages: [{ pieces: ['waiting '], hold: true }] });
    const deltas: string[] = [];
    const stream = client().beta.messages.stream({ model: 'm', max_tokens: 5, messages: [{ role: 'user', content: 'x' }] });
    stream.on('text', (d) => deltas.push(d));
    const final = stream.finalMessage();
    await waitUntil(async () => deltas.length === 1);
    await control(service.baseUrl, 'release');
    expect((await final).stop_reason).toBe('end_turn');
    expect(deltas).toEqual(['waiting ']);
  });

  it('lets the client abandon a held stream and keeps serving', async () => {
    await script(service.baseUrl, { messages: [{ pieces: ['waiting '], hold: true }] });
    const deltas: string[] = [];
    const stream = client().beta.messages.stream({ model: 'm', max_tokens: 5, messages: [{ role: 'user', content: 'x' }] });
    stream.on('text', (d) => deltas.push(d));
    const final = stream.finalMessage().catch((e) => e);
    await waitUntil(async () => deltas.length === 1);
    stream.abort();
    expect(await final).toBeInstanceOf(APIUserAbortError);
    const { text } = await ask({ 'x-quorvane-kind': 'explain' });
    expect(text).toContain('## Thoughts');
  });

  it.each([
    ['without a session', null, 'Please sign in to Quorvane to continue.'],
    ['with an unknown session', 'qvs_unknown', 'Please sign in again: your Quorvane session has ended.'],
  ])('refuses a request %s with 401 and a message the page shows', async (_name, sessionToken, message) => {
    const error = await client({}, sessionToken)
      .beta.messages.stream({ model: 'm', max_tokens: 5, messages: [{ role: 'user', content: 'x' }] })
      .finalMessage()
      .catch((e) => e);
    expect(error.status).toBe(401);
    expect(error.error.error.message).toBe(message);
  });
});
