import { useEffect, useRef } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { invoke, listen, unlistenAll, type Unlisten } from '../host/bridge';
import { refreshAccount } from '../lib/account';
import { authStore, settingsStore } from '../lib/stores';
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
  const px = (v: string) => Number.parseFloat(v) || 0;
  const inset = Math.max(px(style.marginTop), px(style.marginRight), px(style.marginBottom), px(style.marginLeft));
  const radius = Math.max(
    px(style.borderTopLeftRadius),
    px(style.borderTopRightRadius),
    px(style.borderBottomRightRadius),
    px(style.borderBottomLeftRadius),
  );
  return { inset, radius };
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

  useEffect(() => {
    applyTheme(theme);
    fireAndForget('set_window_opacity', { opacity, window: 'chat' });
    fireAndForget('refresh_capture_exclusion');
  }, [theme, opacity]);

  useEffect(() => {
    void refreshAccount();
    void loadServerConfig();
  }, [token]);

  // Updates inside the opaque card then cost the host no full repaint of the window.
  useEffect(() => {
    const panel = document.querySelector('.chat-panel');
    if (!panel) return;
    const area = opaqueCardArea(panel) ?? { inset: 0, radius: 0 };
    fireAndForget('set_opaque_area', area);
  }, [theme]);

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
      <ChatPanel>
        {/* Inside the card: a bare X server without a compositing manager shows black wherever the
            window is transparent but not cut away by its shape, and the shape is the card. */}
        <ScreenshotStrip />
        <PracticeBody hotkeys={hotkeys} handlers={handlers} />
      </ChatPanel>
    </div>
  );
}
