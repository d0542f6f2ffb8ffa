import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, type FakeHost } from '../host/fakeHost';
import { authStore } from '../lib/stores';
import type { AssistantRequest } from './aiRequest';
import { initialPracticeState, practiceStore, type PracticePhase } from './practiceStore';
import { newQuestion, submitAnswer } from './practice';
import { capture, captureAndQueue, MAX_SCREENSHOTS, screenshotQueue, sendScreenshots } from './screenshotQueue';
import { clearErrorsOnNewSession, SIGN_IN_MESSAGE } from './assistant';
import { handleAudioSegment } from './listening';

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

const flush = async () => {
  for (let i = 0; i < 8; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};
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
// A segment of speech whose transcription comes back as `text`.
const speak = (text: string) => {
  vi.stubGlobal('fetch', async () => new Response(JSON.stringify({ text }), { status: 200 }));
  void handleAudioSegment({ wav_base64: btoa('RIFF'), duration_ms: 1000, ended_at: 1 });
};
afterEach(() => vi.unstubAllGlobals());

// Flows keep their in-flight guards in module state: end whatever a test left running.
afterEach(async () => {
  for (let round = 0; round < 5; round++) {
    for (const p of pending) p.end();
    await flush();
  }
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

  it('clear_screenshots on an empty queue announces 0 and deletes nothing', () => {
    screenshotQueue.getState().clear();
    expect(counts()).toEqual([0]);
    expect(host.invoked('delete_screenshot_files')).toEqual([]);
  });
});

describe('a second action while an answer streams', () => {
  type First = 'a screenshot answer streams' | 'a send reads its files' | 'a follow-up streams' | 'a practice question streams' | 'a review streams';
  type Second = 'send' | 'new question' | 'new question, then get feedback' | 'get feedback' | 'a spoken follow-up';
  // The action table's guard is in `getFeedback`: in the first case feedback is asked for while the
  // question waits, so the phase is not yet "answering" and nothing starts beside the answer.

  // The target each first request streams into.
  const target = (first: First) => (first === 'a practice question streams' ? practice().question : practice().response);
  // What the action table does for submit_answer.
  const getFeedback = () => {
    if (practice().phase === 'answering') void submitAnswer();
  };

  // Starts the first flow; resolves the file read when there is one still to finish.
  async function start(first: First): Promise<(() => void) | null> {
    switch (first) {
      case 'a screenshot answer streams':
        queueN(1);
        void sendScreenshots();
        break;
      case 'a send reads its files': {
        queueN(1);
        let finishRead = () => {};
        host.on('read_screenshots_for_ai', (args) => new Promise((resolve) => {
          finishRead = () => resolve((args.paths as string[]).map(() => ({ dataBase64: 'IMG', mime: '' })));
        }));
        void sendScreenshots();
        await flush();
        return () => finishRead();
      }
      case 'a follow-up streams':
        speak('What about memory?');
        break;
      case 'a practice question streams':
        void newQuestion();
        break;
      case 'a review streams':
        practiceStore.setState({ phase: 'answering', question: 'Q', answer: 'my answer' });
        void submitAnswer();
        break;
    }
    await flush();
    return null;
  }

  function act(second: Second): void {
    switch (second) {
      case 'send':
        queueN(1);
        void sendScreenshots();
        break;
      case 'new question':
        void newQuestion();
        break;
      case 'new question, then get feedback':
        void newQuestion();
        getFeedback();
        break;
      case 'get feedback':
        void submitAnswer();
        break;
      case 'a spoken follow-up':
        speak('And the time complexity?');
        break;
    }
  }

  it.each<[First, Second, 'is refused' | 'waits', string?, PracticePhase?]>([
    ['a screenshot answer streams', 'send', 'is refused'],
    ['a screenshot answer streams', 'new question', 'waits', 'question', 'answering'],
    ['a screenshot answer streams', 'new question, then get feedback', 'waits', 'question', 'answering'],
    ['a screenshot answer streams', 'a spoken follow-up', 'waits', 'follow_up', 'tutoring'],
    ['a send reads its files', 'send', 'is refused'],
    ['a send reads its files', 'a spoken follow-up', 'waits', 'follow_up', 'tutoring'],
    ['a send reads its files', 'new question', 'waits', 'question', 'answering'],
    ['a follow-up streams', 'send', 'is refused'],
    ['a follow-up streams', 'new question', 'waits', 'question', 'answering'],
    ['a follow-up streams', 'a spoken follow-up', 'waits', 'follow_up', 'tutoring'],
    ['a practice question streams', 'send', 'is refused'],
    ['a practice question streams', 'new question', 'is refused'],
    ['a practice question streams', 'a spoken follow-up', 'waits', 'follow_up', 'answering'],
    ['a review streams', 'send', 'is refused'],
    ['a review streams', 'get feedback', 'is refused'],
    ['a review streams', 'new question', 'waits', 'question', 'answering'],
  ])('while %s, %s %s', async (first, second, outcome, secondKind, endPhase) => {
    const finishRead = await start(first);
    act(second);
    await flush();
    if (finishRead) {
      finishRead();
      await flush();
    }
    expect(pending).toHaveLength(1);
    pending[0].delta('FIRST-1 ');
    await flush();
    pending[0].delta('FIRST-2');
    // Nothing else has written into, or wiped, the text the first answer streams into.
    expect(pending).toHaveLength(1);
    expect(target(first)).toBe('FIRST-1 FIRST-2');
    expect(practice().streaming).toBe(true);
    pending[0].end();
    await flush();

    if (outcome === 'is refused') {
      expect(pending).toHaveLength(1);
      expect(host.invoked('read_screenshots_for_ai').length).toBeLessThanOrEqual(1);
      expect(practice().streaming).toBe(false);
      return;
    }
    const kinds = pending.map((p) => p.req.kind);
    expect(kinds.slice(0, 2)).toEqual([pending[0].req.kind, secondKind]);
    // `streaming` says whether any request runs, whichever ended first.
    expect(practice().streaming).toBe(true);
    pending[1].delta('SECOND');
    if (secondKind === 'follow_up') expect(practice().response).toBe(first === 'a practice question streams' ? 'SECOND' : 'FIRST-1 FIRST-2\n\nSECOND');
    pending[1].end();
    await flush();
    expect(pending).toHaveLength(2);
    expect(practice().streaming).toBe(false);
    // The phase the two would have left running side by side: a follow-up that waited leaves the
    // practice question shown and its answer being collected.
    expect(practice().phase).toBe(endPhase);
    if (first === 'a practice question streams') expect(practice().question).toBe('FIRST-1 FIRST-2');
  });
});

describe('a spoken follow-up that waited for its turn', () => {

  // What the follow-up waits for, and how that flow ends once the follow-up is queued.
  const waitFor = {
    'a practice question that ends with a text': async () => {
      void newQuestion();
      await flush();
      return () => {
        pending[0].delta('## Question\nTwo sum');
        pending[0].end();
      };
    },
    'a practice question that fails': async () => {
      void newQuestion();
      await flush();
      return () => {
        pending[0].delta('## Question\nTwo');
        pending[0].fail('Connection error.');
      };
    },
    'a send whose files cannot be read': async () => {
      queueN(1);
      let refuse = () => {};
      host.on('read_screenshots_for_ai', () => new Promise((_resolve, reject) => {
        refuse = () => reject('read screenshot_1.jpg: No such file or directory');
      }));
      void sendScreenshots();
      await flush();
      return () => refuse();
    },
  };

  it.each<[keyof typeof waitFor, PracticePhase, 'the answer' | 'a follow-up', string, string | null]>([
    ['a practice question that ends with a text', 'answering', 'the answer', '## Question\nTwo sum', null],
    ['a practice question that fails', 'idle', 'a follow-up', '## Question\nTwo', 'Connection error.'],
    ['a send whose files cannot be read', 'tutoring', 'a follow-up', '', 'read screenshot_1.jpg: No such file or directory'],
  ])('behind %s ends in %s, and the next transcript goes to %s', async (name, phase, next, question, error) => {
    const end = await waitFor[name]();
    speak('And the time complexity?');
    await flush();
    end();
    await flush();
    const followUp = pending.at(-1)!;
    expect(followUp.req).toMatchObject({ kind: 'follow_up', userMessage: 'The interviewer said:\nAnd the time complexity?' });
    followUp.delta('O(n) time.');
    followUp.end();
    await flush();
    // What the two flows leave when they run side by side: the flow waited for has the last word
    // on the phase and the error box, and the follow-up's answer is in the view.
    expect(practice()).toMatchObject({ phase, question, error, response: 'O(n) time.', streaming: false });

    const requests = pending.length;
    speak('I would use a hash map');
    await flush();
    if (next === 'the answer') {
      expect(practice().answer).toBe('I would use a hash map');
      expect(pending).toHaveLength(requests);
    } else {
      expect(practice().answer).toBe('');
      expect(pending.at(-1)!.req.userMessage).toBe('The interviewer said:\nI would use a hash map');
      expect(practice().phase).toBe('tutoring');
    }
  });
});

describe('a new session', () => {
  it('starts with none of the old session\'s errors shown', async () => {
    const stop = clearErrorsOnNewSession();
    try {
      queueN(1);
      void sendScreenshots();
      await flush();
      // The service forgot the session: the answer fails, then the host signs out.
      pending[0].fail('Please sign in again: your Quorvane session has ended.');
      await flush();
      expect(practice().error).toBe('Please sign in again: your Quorvane session has ended.');
      authStore.setState({ token: null });
      expect(practice().error).toBe('Please sign in again: your Quorvane session has ended.');
      void sendScreenshots();
      await flush();
      expect(practice().error).toBe(SIGN_IN_MESSAGE);

      authStore.setState({ token: 'tok2' });
      expect(practice().error).toBeNull();
    } finally {
      stop();
    }
  });

  it('does not show the failure of a request the old session made', async () => {
    queueN(1);
    void sendScreenshots();
    await flush();
    authStore.setState({ token: 'tok2' });
    pending[0].fail('Please sign in again: your Quorvane session has ended.');
    await flush();
    expect(practice().error).toBeNull();
    expect(practice().streaming).toBe(false);
  });
});
