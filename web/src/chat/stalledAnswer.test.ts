// A stream that stops bringing text, read by the real client through the whole chain (flow,
// askAssistant, streamAnswer, the provider's SDK) from a fake fetch, on fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, type FakeHost } from '../host/fakeHost';
import { authStore } from '../lib/stores';
import { STALL_LIMIT_MS, STALLED_TEXT } from './aiRequest';
import { handleAudioSegment } from './listening';
import { newQuestion, submitAnswer } from './practice';
import { initialPracticeState, practiceStore } from './practiceStore';
import { screenshotQueue, sendScreenshots } from './screenshotQueue';

vi.mock('../lib/account', async (importOriginal) => ({
  ...(await importOriginal<object>()),
  refreshAccount: vi.fn(async () => null),
}));

/** One Messages reply the test writes frame by frame, as the service would. */
class Reply {
  private controller!: ReadableStreamDefaultController<Uint8Array>;
  readonly body = new ReadableStream<Uint8Array>({ start: (c) => void (this.controller = c) });
  aborted = false;
  closed = false;
  constructor(readonly request: { body: Record<string, unknown> }, signal: AbortSignal | null | undefined) {
    signal?.addEventListener('abort', () => {
      this.aborted = true;
      if (!this.closed) this.controller.error(new DOMException('The operation was aborted.', 'AbortError'));
      this.closed = true;
    });
    this.frame('message_start', {
      type: 'message_start',
      message: { id: 'msg_1', type: 'message', role: 'assistant', model: 'm', content: [], stop_reason: null,
        stop_sequence: null, usage: { input_tokens: 1, output_tokens: 0 } },
    });
    this.frame('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
  }
  private frame(event: string, data: object): void {
    if (this.closed) return;
    this.controller.enqueue(new TextEncoder().encode(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`));
  }
  text(piece: string): void {
    this.frame('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: piece } });
  }
  ping(): void {
    this.frame('ping', { type: 'ping' });
  }
  end(): void {
    this.frame('content_block_stop', { type: 'content_block_stop', index: 0 });
    this.frame('message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 1 } });
    this.frame('message_stop', { type: 'message_stop' });
    this.closed = true;
    this.controller.close();
  }
}

let replies: Reply[] = [];
// What the service does before the reply starts: answers each AI request in turn with these
// failures first, and keeps a reply back this long.
let failures: Response[] = [];
let replyDelayMs = 0;
let host: FakeHost;
const practice = () => practiceStore.getState();
// Fake timers hold back timers only; the client's reads and the flows' awaits are promise jobs.
const settle = () => vi.advanceTimersByTimeAsync(0);
const after = (ms: number) => vi.advanceTimersByTimeAsync(ms);

beforeEach(() => {
  vi.useFakeTimers();
  replies = [];
  failures = [];
  replyDelayMs = 0;
  practiceStore.setState(initialPracticeState);
  screenshotQueue.setState({ items: [] });
  authStore.setState({ token: 'tok', account: null });
  host = installFakeHost('chat')
    .on('plugin:event|emit')
    .on('delete_screenshot_files')
    .on('read_screenshots_for_ai', (args) => (args.paths as string[]).map(() => ({ dataBase64: 'SU1H', mime: 'image/jpeg' })));
  vi.stubGlobal('fetch', async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = String(input instanceof Request ? input.url : input);
    if (url.includes('/v1/audio/transcriptions')) return Response.json({ text: 'What about memory?' });
    const failure = failures.shift();
    if (failure) return failure;
    if (replyDelayMs > 0) await new Promise((resolve) => setTimeout(resolve, replyDelayMs));
    const reply = new Reply({ body: JSON.parse(String(init.body)) }, init.signal);
    replies.push(reply);
    return new Response(reply.body, { status: 200, headers: { 'content-type': 'text/event-stream' } });
  });
});

afterEach(async () => {
  // Ends whatever a test left streaming, so no flow keeps the answer turn into the next test.
  for (const reply of replies) if (!reply.closed) reply.end();
  await after(STALL_LIMIT_MS);
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const queueShot = () =>
  screenshotQueue.setState((s) => ({
    items: [...s.items, { id: `id${s.items.length}`, width: 10, height: 10, filePath: `/d/screenshot_${s.items.length}.jpg`, dataUrl: 'data:,' }],
  }));

type Kind = 'explain' | 'follow_up' | 'question' | 'review';
// Starts the flow that makes a request of each kind; `shown` is where its text lands.
const flows: Record<Kind, { start(): void; shown(): string }> = {
  explain: {
    start: () => {
      queueShot();
      void sendScreenshots();
    },
    shown: () => practice().response,
  },
  follow_up: {
    start: () => void handleAudioSegment({ wav_base64: btoa('RIFF'), duration_ms: 900, ended_at: 1 }),
    shown: () => practice().response,
  },
  question: { start: () => void newQuestion(), shown: () => practice().question },
  review: {
    start: () => {
      practiceStore.setState({ phase: 'answering', question: 'Q', answer: 'my answer' });
      void submitAnswer();
    },
    shown: () => practice().response,
  },
};
const KINDS = Object.keys(flows) as Kind[];

describe('an answer that stops arriving', () => {
  it.each(KINDS.flatMap((kind) => [[kind, 'after its first text'], [kind, 'before any text']] as const))(
    '%s %s ends after a minute of pings with the error, and the next request is answered',
    async (kind, when) => {
      flows[kind].start();
      await settle();
      expect(replies).toHaveLength(1);
      const reply = replies[0];
      if (when === 'after its first text') reply.text('Part one.');
      await settle();
      // Pings keep the connection alive but bring no text.
      for (let s = 0; s < 59; s++) {
        reply.ping();
        await after(1000);
      }
      await after(999);
      expect(reply.aborted).toBe(false);
      expect(practice().streaming).toBe(true);
      await after(1);
      expect(reply.aborted).toBe(true);
      expect(practice()).toMatchObject({ error: STALLED_TEXT, streaming: false });
      if (when === 'after its first text') expect(flows[kind].shown()).toBe('Part one.');

      // The answer turn is free again: a send is answered at once.
      if (kind !== 'explain' || when === 'after its first text') queueShot();
      void sendScreenshots();
      await settle();
      expect(replies).toHaveLength(2);
      expect(replies[1].request.body.messages).toMatchObject([{ content: [{ type: 'image' }, { type: 'text' }] }]);
      replies[1].text('Fresh answer.');
      replies[1].end();
      await settle();
      expect(practice()).toMatchObject({ error: null, streaming: false, response: 'Fresh answer.', phase: 'tutoring' });
    },
  );

  const lateStarts: Record<string, () => void> = {
    'after a 429 whose retry-after asks for 90 s': () =>
      void failures.push(Response.json({ error: 'Busy.' }, { status: 429, headers: { 'retry-after': '90' } })),
    'that starts 2 min after the request': () => void (replyDelayMs = 120_000),
  };
  it.each(KINDS.flatMap((kind) => Object.keys(lateStarts).map((late) => [kind, late] as const)))(
    '%s: a reply %s is answered',
    async (kind, late) => {
      lateStarts[late]();
      flows[kind].start();
      await after(120_000);
      expect(replies).toHaveLength(1);
      expect(practice()).toMatchObject({ error: null, streaming: true });
      replies[0].text('Late answer.');
      replies[0].end();
      await settle();
      expect(practice()).toMatchObject({ error: null, streaming: false });
      expect(flows[kind].shown()).toBe('Late answer.');
    },
  );

  it('keeps the screenshots of a send that stalled before its first text', async () => {
    queueShot();
    queueShot();
    void sendScreenshots();
    await settle();
    await after(STALL_LIMIT_MS);
    expect(practice().error).toBe(STALLED_TEXT);
    expect(screenshotQueue.getState().items).toHaveLength(2);
    expect(host.invoked('delete_screenshot_files')).toEqual([]);
  });

  it.each(KINDS)('%s: a piece every 50 s is never cut off', async (kind) => {
    flows[kind].start();
    await settle();
    const reply = replies[0];
    let expected = '';
    for (let i = 1; i <= 6; i++) {
      await after(50_000);
      reply.ping();
      reply.text(`P${i} `);
      expected += `P${i} `;
      await settle();
      expect(reply.aborted).toBe(false);
    }
    await after(50_000);
    reply.end();
    await settle();
    expect(practice()).toMatchObject({ error: null, streaming: false });
    expect(flows[kind].shown()).toBe(expected);
  });
});
