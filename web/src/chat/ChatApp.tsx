import { useEffect, useLayoutEffect, useRef } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { invoke, listen, unlistenAll, type Unlisten } from '../host/bridge';
import { refreshAccount } from '../lib/account';
import { authStore, settingsStore } from '../lib/stores';
import { logFailure } from '../lib/log-failure';
import { applyTheme } from '../lib/theme';
import { usePracticeActions } from './actions';
import { ChatPanel, PracticeBody, ScreenshotStrip, type Handlers } from './parts';
import { practiceStore } from './practiceStore';
import { captureAndQueue, screenshotQueue } from './screenshotQueue';
import { loadServerConfig } from './serverConfigStore';

export const CHAT_CHROME_HEIGHT = 48;
export const MIN_CHAT_HEIGHT = 160;
export const MAX_CHAT_HEIGHT = 620;
const SCROLL_STEP = 240;

export type ActionTable = Partial<Record<string, () => void>>;

function fireAndForget(cmd: string, args?: Record<string, unknown>): void {
  invoke(cmd, args).catch((err) => console.error(`${cmd} failed:`, err));
}

function neededHeight(bodyScrollHeight: number, stripHeight: number): number {
  return Math.ceil(bodyScrollHeight) + CHAT_CHROME_HEIGHT + stripHeight;
}

export function chatHeight(bodyScrollHeight: number, stripHeight: number): number {
  return clampChatHeight(neededHeight(bodyScrollHeight, stripHeight));
}

function clampChatHeight(needed: number): number {
  return Math.max(MIN_CHAT_HEIGHT, Math.min(MAX_CHAT_HEIGHT, needed));
}

function stripHeight(): number {
  const strip = document.getElementById('screenshot-strip');
  return strip ? strip.getBoundingClientRect().height : 0;
}

// The conversation scrolls only once the window cannot grow to hold it (or the host would not grow
// it). Until then it overflows just for the frames before the window has grown, and a scroll bar
// would flash at its edge.
function allowScrolling(allow: boolean): void {
  const scroller = document.getElementById('practice-scroll');
  if (scroller && scroller.dataset.scrolls !== String(allow)) scroller.dataset.scrolls = String(allow);
}

export function useChatAutoHeight(values: unknown[]): void {
  // The last ask failed: the window may stay short, so the conversation must scroll meanwhile.
  const refused = useRef(false);
  useEffect(() => {
    const body = document.getElementById('practice-body');
    if (!body) return;
    const strip = document.getElementById('screenshot-strip');
    // Forgotten on every change of what the body shows, so each change asks once even for the same
    // height (the host ignores that cheaply); only the resize reports in between are deduplicated.
    let asked = 0;
    const measure = () => {
      const needed = neededHeight(body.scrollHeight, stripHeight());
      const h = clampChatHeight(needed);
      if (h !== asked) {
        asked = h;
        invoke('set_chat_height', { height: h }).then(
          () => {
            refused.current = false;
          },
          () => {
            // Asked again on the next change; the window may take it then.
            if (asked === h) asked = 0;
            refused.current = true;
            allowScrolling(true);
          },
        );
      }
      allowScrolling(needed > MAX_CHAT_HEIGHT || refused.current);
    };
    if (typeof ResizeObserver === 'undefined') {
      measure();
      return;
    }
    // A new observer reports its elements' sizes once, after the next layout and before that frame
    // is painted: that is the measurement "at once". Pieces of an answer that land in the same frame
    // replace each other's observer, so the window is asked at most once per frame.
    const observer = new ResizeObserver(measure);
    observer.observe(body);
    if (strip) observer.observe(strip);
    return () => observer.disconnect();
  }, values);
}

/** The card's margin and corner radius when its background is opaque, else null. */
export function opaqueCardArea(panel: Element): { inset: number; radius: number } | null {
  const style = getComputedStyle(panel);
  const alpha = /^rgba?\(([^)]*)\)$/.exec(style.backgroundColor.trim())?.[1].split(/[\s,/]+/).filter(Boolean)[3];
  if (!style.backgroundColor.startsWith('rgb') || (alpha !== undefined && Number.parseFloat(alpha) < 1)) return null;
  const inset = Math.max(px(style.marginTop), px(style.marginRight), px(style.marginBottom), px(style.marginLeft));
  return { inset, radius: cornerRadius(style) };
}

function px(value: string): number {
  return Number.parseFloat(value) || 0;
}

function cornerRadius(style: CSSStyleDeclaration): number {
  return Math.max(
    px(style.borderTopLeftRadius),
    px(style.borderTopRightRadius),
    px(style.borderBottomRightRadius),
    px(style.borderBottomLeftRadius),
  );
}

interface DrawnPiece {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
}

/** Where the page paints opaque pixels: its card (`inset` from the window's sides and bottom, `top`
 * from its top, corners of `radius`; inset and radius 0 while the card is see-through) and the
 * thumbnails above it. */
interface DrawnArea {
  inset: number;
  radius: number;
  top: number;
  pieces: DrawnPiece[];
}

// A thumbnail is opaque once it has popped in; until then it is see-through and moving.
function poppedIn(item: Element): boolean {
  const style = getComputedStyle(item);
  return style.opacity === '1' && /^(none|matrix\(1, 0, 0, 1, 0, 0\))?$/.test(style.transform);
}

function drawnArea(): DrawnArea | null {
  const panel = document.querySelector('.chat-panel');
  if (!panel) return null;
  const card = opaqueCardArea(panel) ?? { inset: 0, radius: 0 };
  const items = [...document.querySelectorAll('#screenshot-strip .screenshot-item')];
  const pieces = items.filter(poppedIn).map((item) => {
    const r = item.getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height, radius: cornerRadius(getComputedStyle(item)) };
  });
  return { ...card, top: panel.getBoundingClientRect().top, pieces };
}

const samePiece = (a: DrawnPiece, b: DrawnPiece) =>
  a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height && a.radius === b.radius;

function sameArea(a: DrawnArea, b: DrawnArea): boolean {
  return (
    a.inset === b.inset &&
    a.radius === b.radius &&
    a.top === b.top &&
    a.pieces.length === b.pieces.length &&
    a.pieces.every((p, i) => samePiece(p, b.pieces[i]))
  );
}

/** What two areas both cover: the card where both have it, the pieces both hold. */
function sharedArea(a: DrawnArea, b: DrawnArea): DrawnArea {
  const opaque = (area: DrawnArea) => area.inset > 0 || area.radius > 0;
  const card =
    opaque(a) && opaque(b)
      ? { inset: Math.max(a.inset, b.inset), radius: Math.max(a.radius, b.radius) }
      : { inset: 0, radius: 0 };
  const pieces = b.pieces.filter((p) => a.pieces.some((q) => samePiece(p, q)));
  return { ...card, top: Math.max(a.top, b.top), pieces };
}

function afterPaint(run: () => void): void {
  // A task queued from a frame callback runs once that frame has been painted.
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(run, 0));
  else setTimeout(run, 0);
}

/**
 * Tells the host where the page paints opaque pixels whenever that changes. Without a compositing
 * manager the window is cut to that area and shows black wherever it is transparent: what leaves
 * the area is reported before the frame without it is painted, what joins it only after the frame
 * that paints it. Layout is looked at again whenever `values` change; colours when `theme` does, once
 * the theme has been applied.
 */
export function useDrawnArea(theme: unknown, values: unknown[]): void {
  const sent = useRef<DrawnArea | null>(null);
  const pending = useRef(0);
  const report = useRef(() => {
    const next = drawnArea();
    if (!next) return;
    const send = (area: DrawnArea) => {
      sent.current = area;
      fireAndForget('set_opaque_area', { ...area });
    };
    const last = sent.current;
    const now = last ? sharedArea(last, next) : next;
    if (!last || !sameArea(now, last)) send(now);
    const ticket = ++pending.current;
    if (!sameArea(now, next)) afterPaint(() => ticket === pending.current && send(next));
  }).current;
  useLayoutEffect(() => {
    report();
    const root = document.querySelector('.chat-app');
    if (!root) return;
    // A thumbnail joins once its pop-in has ended; the strip recentres as thumbnails and the window
    // change size.
    root.addEventListener('animationend', report);
    const observer = typeof ResizeObserver === 'undefined' ? undefined : new ResizeObserver(() => report());
    observer?.observe(root);
    document.querySelectorAll('#screenshot-strip .screenshot-item').forEach((item) => observer?.observe(item));
    return () => {
      ++pending.current;
      root.removeEventListener('animationend', report);
      observer?.disconnect();
    };
  }, values);
  useEffect(report, [theme]);
}

/** True when the body needs more height than the chat window can grow to, so it must scroll. */
export function bodyOutgrowsWindow(): boolean {
  const body = document.getElementById('practice-body');
  if (!body) return false;
  return neededHeight(body.scrollHeight, stripHeight()) > MAX_CHAT_HEIGHT;
}

export function useActionEvents(table: ActionTable): void {
  const current = useRef(table);
  current.current = table;
  useEffect(() => {
    const registrations: Promise<Unlisten>[] = [
      listen<{ action?: unknown }>('hotkey', (payload) => {
        const id = payload && typeof payload === 'object' ? payload.action : undefined;
        if (typeof id === 'string') current.current[id]?.();
      }),
      listen<unknown>('app-action', (payload) => {
        if (typeof payload === 'string') current.current[payload]?.();
      }),
    ];
    return () => unlistenAll(registrations);
  }, []);
}

function scrollBody(top: number): void {
  document.getElementById('practice-scroll')?.scrollBy?.({ top, behavior: 'smooth' });
}

function clearChat(): void {
  if (!practiceStore.getState().streaming) practiceStore.getState().reset();
}

export function ChatApp() {
  const theme = settingsStore((s) => s.theme);
  const opacity = settingsStore((s) => s.opacity);
  const hotkeys = settingsStore((s) => s.hotkeys);
  const token = authStore((s) => s.token);
  const { response, streaming, question, error, recording, transcribing } = practiceStore(
    useShallow(({ response, streaming, question, error, recording, transcribing }) => ({
      response,
      streaming,
      question,
      error,
      recording,
      transcribing,
    })),
  );
  const queued = screenshotQueue((s) => s.items.length);
  const { sendScreenshots, newQuestion, submitAnswer, toggleRecording } = usePracticeActions();

  useChatAutoHeight([response, streaming, question, error, recording, transcribing, queued]);

  // Before the first paint, as on the other pages.
  useLayoutEffect(() => applyTheme(theme), [theme]);
  useEffect(() => {
    fireAndForget('set_window_opacity', { opacity, window: 'chat' });
    fireAndForget('refresh_capture_exclusion');
  }, [theme, opacity]);

  // The host gives the window an opacity of its own as it enters the overlay; the user's comes after,
  // also after an entry made while the page was still starting to listen.
  useEffect(() => {
    const applyStored = () =>
      fireAndForget('set_window_opacity', { opacity: settingsStore.getState().opacity, window: 'chat' });
    const registration = listen<unknown>('gate', (gate) => gate === 'overlay' && applyStored());
    registration.then(
      () => invoke<boolean>('is_overlay_active').then((active) => active && applyStored(), logFailure('is_overlay_active')),
      () => {}, // said by unlistenAll
    );
    return () => unlistenAll([registration]);
  }, []);

  useEffect(() => {
    void refreshAccount();
    void loadServerConfig();
  }, [token]);

  const thumbnails = screenshotQueue((s) => s.items);
  useDrawnArea(theme, [thumbnails]);

  const hotkeysText = JSON.stringify(hotkeys);
  useEffect(() => {
    if (token) fireAndForget('update_hotkeys', { config: { ...settingsStore.getState().hotkeys } });
  }, [hotkeysText, token]);

  const handlers: Handlers = {
    capture: () => void captureAndQueue(),
    send: () => void sendScreenshots(),
    listen: () => void toggleRecording(),
    clear: clearChat,
  };

  useActionEvents({
    explain_screen: handlers.capture,
    send_screenshots: handlers.send,
    new_question: () => void newQuestion(),
    record: handlers.listen,
    submit_answer: () => {
      if (practiceStore.getState().phase === 'answering') void submitAnswer();
    },
    clear_screenshots: () => screenshotQueue.getState().clear(),
    scroll_up: () => scrollBody(-SCROLL_STEP),
    scroll_down: () => scrollBody(SCROLL_STEP),
    clear_chat: clearChat,
    toggle_visibility: () => fireAndForget('toggle_window_visibility'),
  });

  useEffect(() => {
    const el = document.getElementById('practice-scroll');
    // While the window can still grow to hold it all, the body overflows only until the host has
    // resized the window: scrolling then would hide the answer's first lines for those frames.
    if (!el || !bodyOutgrowsWindow()) return;
    el.scrollTo?.({ top: el.scrollHeight, behavior: streaming ? 'instant' : 'smooth' });
  }, [response, streaming, question, error]);

  return (
    <div className="chat-app">
      <ScreenshotStrip />
      <ChatPanel>
        <PracticeBody hotkeys={hotkeys} handlers={handlers} />
      </ChatPanel>
    </div>
  );
}
