// @vitest-environment jsdom
import { StrictMode } from 'react';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { installFakeHost, type FakeHost } from '../host/fakeHost';
import { authStore, settingsStore } from '../lib/stores';
import { chatHeight, ChatApp, opaqueCardArea } from './ChatApp';
import { initialPracticeState, practiceStore } from './practiceStore';
import { screenshotQueue } from './screenshotQueue';

vi.mock('../lib/account', async (importOriginal) => ({
  ...(await importOriginal<object>()),
  refreshAccount: vi.fn(async () => null),
  apiRequest: vi.fn(async () => ({ difficulty: 'hard' })),
}));

let host: FakeHost;
const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

beforeEach(() => {
  practiceStore.setState(initialPracticeState);
  screenshotQueue.setState({ items: [] });
  authStore.setState({ token: null, account: null });
  host = installFakeHost('chat')
    .on('set_window_opacity')
    .on('refresh_capture_exclusion')
    .on('set_chat_height')
    .on('set_opaque_area')
    .on('update_hotkeys')
    .on('toggle_window_visibility')
    .on('plugin:event|emit')
    .on('delete_screenshot_files')
    .on('plugin:window|start_dragging')
    .on('is_overlay_active', () => false);
});
afterEach(cleanup);

async function mount() {
  render(
    <StrictMode>
      <ChatApp />
    </StrictMode>,
  );
  await flush();
}

describe('opaqueCardArea', () => {
  it.each([
    ['an opaque card', 'rgb(12, 19, 34)', { inset: 6, radius: 16 }],
    ['a see-through card', 'rgba(12, 19, 34, 0.5)', null],
    ['no background', 'rgba(0, 0, 0, 0)', null],
  ])('%s', (_what, background, expected) => {
    const panel = document.createElement('div');
    panel.style.cssText = `background-color: ${background}; margin: 6px; border-top-left-radius: 16px; border-bottom-right-radius: 16px`;
    document.body.appendChild(panel);
    expect(opaqueCardArea(panel)).toEqual(expected);
    panel.remove();
  });
});

describe('ChatApp', () => {
  it('shows the invitation with Capture and Listen, and Send once a screenshot is queued', async () => {
    await mount();
    expect(screen.getByText('Ready when you are')).toBeTruthy();
    expect(screen.queryByText('Send')).toBeNull();
    expect(screen.getByText('Capture').parentElement!.textContent).toContain('Ctrl 2');
    act(() => screenshotQueue.setState({ items: [{ id: 'a', width: 1, height: 1, filePath: '/x.jpg', dataUrl: 'data:image/jpeg;base64,AA' }] }));
    expect(screen.getByText('Send')).toBeTruthy();
    expect(document.getElementById('screenshot-strip')!.querySelectorAll('img')).toHaveLength(1);
    // The strip stands in the window's column above the card, not inside it.
    expect(document.querySelector('.chat-app > #screenshot-strip + .chat-panel #practice-body')).toBeTruthy();
  });

  it('reports what leaves the opaque area before painting, and what joins it after', async () => {
    const style = document.createElement('style');
    style.textContent = `.chat-panel { background-color: rgb(12, 19, 34); margin: 6px; border-top-left-radius: 16px }
      .screenshot-item { opacity: 0; transform: scale(0.9); border-top-left-radius: 9px }
      .screenshot-item.popped { opacity: 1; transform: matrix(1, 0, 0, 1, 0, 0) }`;
    document.head.appendChild(style);
    onTestFinished(() => style.remove());
    const box = (left: number, top: number, width: number, height: number) =>
      ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top }) as DOMRect;
    const rects = vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
      const strip = document.getElementById('screenshot-strip');
      if (this.classList.contains('chat-panel')) return box(6, strip ? 72 : 6, 688, 186);
      if (this.classList.contains('screenshot-item')) return box(289, 6, 122, 54);
      return box(0, 0, 0, 0);
    });
    onTestFinished(() => rects.mockRestore());
    const reports = () => host.invoked('set_opaque_area').map((c) => c.args);
    const card = { inset: 6, radius: 16 };
    const thumbnail = { x: 289, y: 6, width: 122, height: 54, radius: 9 };
    await mount();
    expect(reports()).toEqual([{ ...card, top: 6, pieces: [] }]);

    // The card moves down at once; the thumbnail is see-through while it pops in.
    const shot = { id: 'a', width: 1, height: 1, filePath: '/x.jpg', dataUrl: 'data:,' };
    act(() => screenshotQueue.setState({ items: [shot] }));
    expect(reports().at(-1)).toEqual({ ...card, top: 72, pieces: [] });
    await flush();
    const item = document.querySelector('.screenshot-item')!;
    act(() => {
      item.classList.add('popped');
      item.dispatchEvent(new Event('animationend', { bubbles: true }));
    });
    expect(reports()).toHaveLength(2);
    await vi.waitFor(() => expect(reports()).toHaveLength(3));
    expect(reports()[2]).toEqual({ ...card, top: 72, pieces: [thumbnail] });

    // Emptied: the thumbnail leaves at once, the card takes the strip's place once that is painted.
    act(() => screenshotQueue.setState({ items: [] }));
    expect(reports().at(-1)).toEqual({ ...card, top: 72, pieces: [] });
    await vi.waitFor(() => expect(reports()).toHaveLength(5));
    expect(reports()[4]).toEqual({ ...card, top: 6, pieces: [] });
  });

  it('applies theme and opacity and asks for a height within the limits', async () => {
    settingsStore.setState({ theme: 'light', opacity: 0.5 });
    await mount();
    expect(document.documentElement.classList.contains('light')).toBe(true);
    expect(host.invoked('set_window_opacity').at(-1)!.args).toEqual({ opacity: 0.5, window: 'chat' });
    expect(host.invoked('refresh_capture_exclusion').length).toBeGreaterThan(0);
    expect(host.invoked('set_chat_height').at(-1)!.args).toEqual({ height: 160 });
  });

  it('gives the window the stored opacity again each time the overlay is entered, over the host\'s own', async () => {
    settingsStore.setState({ opacity: 0.5 });
    await mount();
    const opacities = () => host.invoked('set_window_opacity').map((c) => c.args);
    const before = opacities().length;
    act(() => host.fire('gate', 'login'));
    expect(opacities()).toHaveLength(before);
    act(() => host.fire('gate', 'overlay'));
    expect(opacities().slice(before)).toEqual([{ opacity: 0.5, window: 'chat' }]);
    act(() => settingsStore.setState({ opacity: 0.35 }));
    act(() => host.fire('gate', 'overlay'));
    expect(opacities().at(-1)).toEqual({ opacity: 0.35, window: 'chat' });
  });

  it.each([
    ['an overlay entered before the page listened gets the stored opacity once it listens', true, 1],
    ['the login gate leaves the opacity to the page load', false, 0],
  ])('%s', async (_name, active, extra) => {
    host.on('is_overlay_active', () => active);
    settingsStore.setState({ opacity: 0.5 });
    // Without strict mode's second mount: once per listening page.
    render(<ChatApp />);
    await flush();
    const opacities = host.invoked('set_window_opacity').map((c) => c.args);
    expect(opacities).toEqual(Array(1 + extra).fill({ opacity: 0.5, window: 'chat' }));
  });

  it('asks for the height once for every change of what it shows, the same height included', async () => {
    await mount();
    const asked = () => host.invoked('set_chat_height').map((c) => c.args);
    const before = asked().length;
    for (const response of ['a', 'ab', 'abc']) act(() => practiceStore.setState({ response, streaming: true }));
    await flush();
    expect(asked().slice(before)).toEqual([{ height: 160 }, { height: 160 }, { height: 160 }]);
    const tall = vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockReturnValue(300);
    onTestFinished(() => tall.mockRestore());
    host.on('set_chat_height', () => {
      throw 'chat window not ready';
    });
    act(() => practiceStore.setState({ response: 'abcd' }));
    await flush();
    expect(asked().slice(before + 3)).toEqual([{ height: 348 }]);
    // The window stays short, so what it cannot show must be reachable by scrolling.
    const scroller = () => document.getElementById('practice-scroll')!.dataset.scrolls;
    expect(scroller()).toBe('true');
    host.on('set_chat_height');
    act(() => practiceStore.setState({ response: 'abcde' }));
    await flush();
    act(() => practiceStore.setState({ response: 'abcdef' }));
    await flush();
    expect(asked().slice(before + 4)).toEqual([{ height: 348 }, { height: 348 }]);
    expect(scroller()).toBe('false');
  });

  it('asks for the height once per frame however many pieces of an answer land in it', async () => {
    const observers: { callback: () => void; live: boolean }[] = [];
    class FrameObserver {
      entry: { callback: () => void; live: boolean };
      constructor(callback: () => void) {
        this.entry = { callback, live: true };
        observers.push(this.entry);
      }
      observe() {}
      disconnect() {
        this.entry.live = false;
      }
    }
    vi.stubGlobal('ResizeObserver', FrameObserver);
    onTestFinished(() => {
      vi.unstubAllGlobals();
    });
    const frame = () => act(() => observers.filter((o) => o.live).forEach((o) => o.callback()));
    await mount();
    frame();
    const before = host.invoked('set_chat_height').length;
    expect(before).toBe(1);
    let height = 100;
    const tall = vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockImplementation(() => height);
    onTestFinished(() => tall.mockRestore());
    for (const response of ['a', 'ab', 'abc']) {
      height += 40;
      act(() => practiceStore.setState({ response, streaming: true }));
    }
    expect(host.invoked('set_chat_height')).toHaveLength(before);
    frame();
    const asked = () => host.invoked('set_chat_height').slice(before).map((c) => c.args);
    expect(asked()).toEqual([{ height: 268 }]);
    // Between two changes only a height that moved, or one the host refused, is asked again.
    frame();
    expect(asked()).toEqual([{ height: 268 }]);
    host.on('set_chat_height', () => {
      throw 'chat window not ready';
    });
    height += 40;
    frame();
    await flush();
    host.on('set_chat_height');
    frame();
    expect(asked()).toEqual([{ height: 268 }, { height: 308 }, { height: 308 }]);
    // A change of what it shows asks once more, though the height stays.
    act(() => practiceStore.setState({ response: 'abcd' }));
    frame();
    expect(asked()).toEqual([{ height: 268 }, { height: 308 }, { height: 308 }, { height: 308 }]);
  });

  it.each([
    [100, false, 0],
    [700, false, 1],
    [700, true, 1],
  ])('a body of %i (streaming %s) scrolls to its bottom %i times', async (body, streaming, scrolls) => {
    const scrollTo = vi.fn();
    Object.defineProperty(HTMLElement.prototype, 'scrollTo', { configurable: true, value: scrollTo });
    onTestFinished(() => {
      delete (HTMLElement.prototype as { scrollTo?: unknown }).scrollTo;
    });
    const tall = vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockReturnValue(body);
    onTestFinished(() => tall.mockRestore());
    await mount();
    act(() => practiceStore.setState({ response: 'An answer', streaming }));
    await flush();
    // While the window can still grow to hold the body, scrolling would only hide its first lines,
    // and a scroll bar would flash until the window has grown.
    expect(scrollTo).toHaveBeenCalledTimes(scrolls);
    expect(document.getElementById('practice-scroll')!.dataset.scrolls).toBe(String(scrolls > 0));
    if (scrolls) expect(scrollTo.mock.calls[0][0]).toEqual({ top: body, behavior: streaming ? 'instant' : 'smooth' });
  });

  it.each([
    [150, 0, 198],
    [100, 0, 160],
    [2000, 0, 620],
    [300, 66, 414],
  ])('height for a body of %i with a strip of %i is %i', (body, strip, h) => {
    expect(chatHeight(body, strip)).toBe(h);
  });

  it('sends the shortcut table only while signed in', async () => {
    await mount();
    expect(host.invoked('update_hotkeys')).toEqual([]);
    act(() => authStore.setState({ token: 't' }));
    await flush();
    expect(host.invoked('update_hotkeys')).toHaveLength(1);
    expect(host.invoked('update_hotkeys')[0].args.config).toEqual(settingsStore.getState().hotkeys);
    act(() => settingsStore.setState({ hotkeys: { ...settingsStore.getState().hotkeys } }));
    await flush();
    expect(host.invoked('update_hotkeys')).toHaveLength(1);
  });

  it('registers each action listener once under strict mode and runs the current handlers', async () => {
    await mount();
    expect(host.listenerCount('hotkey')).toBe(1);
    expect(host.listenerCount('app-action')).toBe(1);
    act(() => practiceStore.setState({ response: 'old answer', streaming: true }));
    act(() => host.fire('hotkey', { action: 'clear_chat' }));
    expect(practiceStore.getState().response).toBe('old answer');
    act(() => practiceStore.setState({ streaming: false }));
    act(() => host.fire('hotkey', { action: 'clear_chat' }));
    expect(practiceStore.getState().response).toBe('');
    expect(screen.getByText('Ready when you are')).toBeTruthy();
    act(() => host.fire('app-action', 'toggle_visibility'));
    act(() => host.fire('app-action', 'quit'));
    act(() => host.fire('hotkey', { action: 'submit_answer' }));
    expect(host.invoked('toggle_window_visibility')).toHaveLength(1);
  });

  it('shows the status line and no Clear link while listening', async () => {
    await mount();
    act(() => practiceStore.setState({ recording: true }));
    expect(screen.getByRole('status').textContent).toBe('Listening');
    expect(screen.queryByText('Clear')).toBeNull();
  });

  it('hides an earlier practice question in a screenshot answer', async () => {
    await mount();
    act(() => practiceStore.setState({ question: '## Question\nOld', phase: 'tutoring', response: 'New answer' }));
    expect(screen.queryByText('Old')).toBeNull();
    expect(document.querySelector('.answer-live')!.getAttribute('data-phase')).toBe('tutoring');
    expect(screen.getByText('Clear')).toBeTruthy();
  });

  it.each([
    ['the secondary button leaves the window where it is', 2, 0],
    ['the primary button moves the window and starts no selection', 0, 1],
  ])('on the grip, %s', async (_name, button, drags) => {
    await mount();
    const selectionLeftToThePage = fireEvent.mouseDown(document.querySelector('.chat-grip')!, { button });
    await flush();
    expect(host.invoked('plugin:window|start_dragging')).toHaveLength(drags);
    expect(selectionLeftToThePage).toBe(drags === 0);
  });
});
