import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, type FakeHost } from '../host/fakeHost';
import { authStore } from '../lib/stores';
import type { AssistantRequest } from './aiRequest';
import { initialPracticeState, practiceStore } from './practiceStore';
import { newQuestion, submitAnswer } from './practice';
import { capture, captureAndQueue, MAX_SCREENSHOTS, screenshotQueue, sendScreenshots } from './screenshotQueue';
import { SIGN_IN_MESSAGE } from './assistant';

// Each request made through streamAnswer waits here until the test streams into it and ends it.
interface Pending {
  req: AssistantRequest;
  delta(text: string): void;
  end(text?: string): void;
  fail(message: string): void;
}
const pending: Pending[] = [];
vi.mock('./aiRequest', () => ({
  streamAnswer: (req: AssistantRequest) =>
    new Promise<string>((resolve, reject) => {
      let text = '';
      pending.push({
        req,
        delta: (d) => {
          text += d;
          req.onDelta(d);
        },
        end: (t) => resolve(t ?? text),
        fail: (m) => reject(new Error(m)),
      });
    }),
}));
vi.mock('../lib/account', async (importOriginal) => ({
  ...(await importOriginal<object>()),
  refreshAccount: vi.fn(async () => null),
}));

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
let seq = 0;
const shot = () => {
  seq += 1;
  return { id: `id${seq}`, width: 1920, height: 1080, thumbBase64: 'AAA', thumbMime: '', filePath: `/d/screenshots/screenshot_${seq}.jpg` };
};
const queueN = (n: number) => {
  for (let i = 0; i < n; i++) {
    const s = shot();
    screenshotQueue.setState((st) => ({ items: [...st.items, { ...s, dataUrl: 'data:image/jpeg;base64,AAA' }] }));
  }
};
const practice = () => practiceStore.getState();
let host: FakeHost;

// Flows keep their in-flight guards in module state: end whatever a test left running.
afterEach(async () => {
  for (const p of pending) p.end();
  await flush();
  await flush();
});

beforeEach(() => {
  pending.length = 0;
  practiceStore.setState(initialPracticeState);
  screenshotQueue.setState({ items: [] });
  authStore.setState({ token: 'tok', account: null });
  host = installFakeHost('chat')
    .on('plugin:event|emit')
    .on('delete_screenshot_files')
    .on('take_screenshot', () => shot())
    .on('read_screenshots_for_ai', (args) => (args.paths as string[]).map(() => ({ dataBase64: 'IMG', mime: '' })));
});

const counts = () => host.emitted.filter((e) => e.event === 'screenshots-changed').map((e) => e.payload);
const deleted = () => host.invoked('delete_screenshot_files').flatMap((c) => c.args.paths as string[]);

describe('capture', () => {
  it('queues the record with its thumbnail and announces the count', async () => {
    queueN(6);
    await captureAndQueue();
    const items = screenshotQueue.getState().items;
    expect(items).toHaveLength(7);
    expect(items[6].dataUrl).toBe('data:image/jpeg;base64,AAA');
    expect(counts()).toEqual([7]);
    expect(practice().error).toBeNull();
  });

  it('refuses an eighth screenshot without asking the host', async () => {
    queueN(MAX_SCREENSHOTS);
    await captureAndQueue();
    expect(practice().error).toBe('You already have 7 screenshots — send or clear them.');
    expect(host.calls).toEqual([]);
  });

  it('deletes the file of a capture refused because the queue filled meanwhile', async () => {
    queueN(6);
    const a = capture();
    const b = capture();
    const results = await Promise.all([a, b]);
    expect(results.filter((r) => r === null)).toHaveLength(1);
    expect(screenshotQueue.getState().items).toHaveLength(7);
    expect(deleted()).toHaveLength(1);
    expect(screenshotQueue.getState().items.map((i) => i.filePath)).not.toContain(deleted()[0]);
  });

  it.each([
    ['a host text', 'no monitors found', 'no monitors found'],
    ['an error object', new Error('boom'), 'boom'],
    ['anything else', 42, 'Screenshot capture failed'],
    ['an empty text', '', 'Screenshot capture failed'],
    ['an error without a message', new Error(''), 'Screenshot capture failed'],
  ])('shows %s from a failed capture unchanged', async (_name, rejection, shown) => {
    host.on('take_screenshot', () => {
      throw rejection;
    });
    await captureAndQueue();
    expect(practice().error).toBe(shown);
  });
});

describe('send', () => {
  it.each([
    [1, 'Solve the interview question shown in this screenshot.'],
    [3, 'Solve the interview question shown in these 3 screenshots.'],
  ])('sends %i screenshot(s) as one explain request', async (n, text) => {
    queueN(n);
    void sendScreenshots();
    await flush();
    expect(pending).toHaveLength(1);
    expect(pending[0].req).toMatchObject({ kind: 'explain', userMessage: text, system: undefined });
    expect(pending[0].req.images).toEqual(Array(n).fill({ dataBase64: 'IMG', mime: 'image/jpeg' }));
    expect(practice().phase).toBe('tutoring');
  });

  it('clears what was sent at the first delta and keeps a screenshot taken after the read', async () => {
    queueN(2);
    const sent = screenshotQueue.getState().items.map((i) => i.filePath);
    const done = sendScreenshots();
    await flush();
    await captureAndQueue();
    const later = screenshotQueue.getState().items[2].filePath;
    expect(deleted()).toEqual([]);
    pending[0].delta('## Thoughts\n');
    expect(deleted()).toEqual(sent);
    expect(screenshotQueue.getState().items.map((i) => i.filePath)).toEqual([later]);
    expect(counts().at(-1)).toBe(1);
    pending[0].delta('Use a map.');
    pending[0].end();
    await done;
    expect(practice().response).toBe('## Thoughts\nUse a map.');
    expect(deleted()).toEqual(sent);
  });

  it('keeps the queue when the request fails before any text', async () => {
    queueN(2);
    const done = sendScreenshots();
    await flush();
    pending[0].fail('Connection error.');
    await done;
    expect(screenshotQueue.getState().items).toHaveLength(2);
    expect(practice().error).toBe('Connection error.');
    expect(deleted()).toEqual([]);
  });

  it('keeps the queue when nobody is signed in', async () => {
    authStore.setState({ token: null });
    queueN(1);
    await sendScreenshots();
    expect(practice().error).toBe(SIGN_IN_MESSAGE);
    expect(screenshotQueue.getState().items).toHaveLength(1);
    expect(pending).toHaveLength(0);
  });

  it.each([
    ['empty queue', 0, {}, 'Capture a screenshot first, then send.'],
    ['while streaming', 1, { streaming: true }, null],
    ['while listening', 1, { recording: true }, null],
  ])('does not send: %s', async (_name, n, state, error) => {
    queueN(n);
    practiceStore.setState(state);
    await sendScreenshots();
    expect(host.invoked('read_screenshots_for_ai')).toEqual([]);
    expect(practice().error).toBe(error);
  });

  it('shows the host text when the read fails and keeps the queue', async () => {
    host.on('read_screenshots_for_ai', () => {
      throw 'read screenshot_1.jpg: No such file or directory';
    });
    queueN(1);
    await sendScreenshots();
    expect(practice().error).toBe('read screenshot_1.jpg: No such file or directory');
    expect(screenshotQueue.getState().items).toHaveLength(1);
  });

  it('refuses a second send while the first is still reading the files', async () => {
    queueN(1);
    const first = sendScreenshots();
    const second = sendScreenshots();
    await second;
    await flush();
    expect(host.invoked('read_screenshots_for_ai')).toHaveLength(1);
    expect(pending).toHaveLength(1);
    pending[0].end('');
    await first;
  });

  it('clear_screenshots on an empty queue announces 0 and deletes nothing', () => {
    screenshotQueue.getState().clear();
    expect(counts()).toEqual([0]);
    expect(host.invoked('delete_screenshot_files')).toEqual([]);
  });
});

describe('guards for overlapping answers', () => {
  it('keeps streaming true until the last of two overlapping requests ends', async () => {
    queueN(1);
    const send = sendScreenshots();
    await flush();
    const question = newQuestion();
    await flush();
    expect(pending.map((p) => p.req.kind)).toEqual(['explain', 'question']);
    pending[0].delta('answer');
    pending[1].delta('## Question\nWhat?');
    pending[0].end();
    await send;
    expect(practice().streaming).toBe(true);
    expect(practice().response).toBe('answer');
    expect(practice().question).toBe('## Question\nWhat?');
    pending[1].end();
    await question;
    expect(practice().streaming).toBe(false);
    expect(practice().history).toEqual(['What?']);
    expect(practice().phase).toBe('answering');
  });

  it('ignores a second new question or review while one streams', async () => {
    const first = newQuestion();
    await flush();
    void newQuestion();
    practiceStore.setState({ phase: 'answering', answer: 'my answer' });
    void submitAnswer();
    await flush();
    expect(pending).toHaveLength(1);
    pending[0].end('## Question\nQ');
    await first;
    const review = submitAnswer();
    await flush();
    expect(pending[1].req.kind).toBe('review');
    void submitAnswer();
    await flush();
    expect(pending).toHaveLength(2);
    pending[1].end('## Score\n8');
    await review;
    expect(practice().phase).toBe('reviewed');
  });
});
