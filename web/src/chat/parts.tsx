import { useEffect, useRef, type ReactNode } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { Camera, GripHorizontal, LoaderCircle, Mic, Send } from 'lucide-react';
import { dragRegion } from '../components/DragRegion';
import { formatHotkey } from '../lib/formatHotkey';
import type { HotkeyConfig } from '../lib/hotkeys';
import { AnswerView } from './AnswerView';
import { practiceStore } from './practiceStore';
import { QuestionView } from './QuestionView';
import { screenshotQueue } from './screenshotQueue';

export function ChatPanel({ children }: { children: ReactNode }) {
  return (
    <div className="chat-panel">
      <div className="chat-grip window-drag" {...dragRegion}>
        <GripHorizontal size={14} strokeWidth={2.5} aria-hidden className="chat-grip__icon" />
      </div>
      {children}
    </div>
  );
}

function KeyCap({ accelerator }: { accelerator: string | undefined }) {
  return (
    <kbd className="chat-keycap">
      <span className="keycap-label">{formatHotkey(accelerator)}</span>
    </kbd>
  );
}

export interface Handlers {
  capture(): void;
  send(): void;
  listen(): void;
  clear(): void;
}

export function QuickActions({
  hotkeys,
  queued,
  handlers,
}: {
  hotkeys: HotkeyConfig;
  queued: number;
  handlers: Pick<Handlers, 'capture' | 'send' | 'listen'>;
}) {
  const buttons = [
    { key: 'capture', label: 'Capture', Icon: Camera, action: 'explain_screen', run: handlers.capture, shown: true },
    { key: 'send', label: 'Send', Icon: Send, action: 'send_screenshots', run: handlers.send, shown: queued > 0 },
    { key: 'listen', label: 'Listen', Icon: Mic, action: 'record', run: handlers.listen, shown: true },
  ];
  return (
    <div className="quick-actions">
      {buttons
        .filter((b) => b.shown)
        .map(({ key, label, Icon, action, run }) => (
          <button key={key} type="button" className="quick-action window-no-drag" onClick={() => run()}>
            <Icon size={12} aria-hidden />
            <span className="keycap-label">{label}</span>
            <KeyCap accelerator={hotkeys[action]} />
          </button>
        ))}
    </div>
  );
}

// The status line's icon moves only while the line can be seen: a long answer scrolls it away, and a
// moving icon costs the window a repaint every frame.
function StatusLine({ streaming, transcribing }: { streaming: boolean; transcribing: number }) {
  const line = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = line.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    const observer = new IntersectionObserver((entries) => {
      const entry = entries[entries.length - 1];
      if (entry) el.dataset.inView = String(entry.isIntersecting);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return (
    <div ref={line} className="practice-status" role="status">
      {streaming ? <LoaderCircle size={14} className="practice-status__spin" aria-hidden /> : <span className="practice-status__dot" />}
      <span>{streaming ? 'Generating answer' : transcribing > 0 ? 'Transcribing…' : 'Listening'}</span>
    </div>
  );
}

export function PracticeBody({ hotkeys, handlers }: { hotkeys: HotkeyConfig; handlers: Handlers }) {
  const { phase, question, response, streaming, recording, transcribing, error } = practiceStore(
    useShallow(({ phase, question, response, streaming, recording, transcribing, error }) => ({
      phase,
      question,
      response,
      streaming,
      recording,
      transcribing,
      error,
    })),
  );
  const queued = screenshotQueue((s) => s.items.length);
  const empty = !response && !streaming && error === null && !recording && !question;
  if (empty) {
    return (
      <div id="practice-body" className="practice-body--empty">
        <div className="practice-invite">
          <h1 className="practice-invite__title">Ready when you are</h1>
          <p className="practice-invite__line">Answers land here — capture a question or let Quorvane listen in.</p>
        </div>
        <QuickActions hotkeys={hotkeys} queued={queued} handlers={handlers} />
      </div>
    );
  }
  const clearable = Boolean(response || question || error) && !streaming && !recording;
  return (
    <div id="practice-scroll" className="practice-scroll">
      <div id="practice-body" className="practice-body">
        {error && <div className="practice-error" role="alert">{error}</div>}
        {(streaming || recording || transcribing > 0) && <StatusLine streaming={streaming} transcribing={transcribing} />}
        {question && phase !== 'tutoring' && <QuestionView raw={question} />}
        {response && (
          <div className="answer-live" data-phase={phase}>
            <AnswerView content={response} />
          </div>
        )}
        {clearable && (
          <div className="practice-clear">
            <button type="button" className="practice-clear__link window-no-drag" onClick={() => handlers.clear()}>
              Clear
            </button>
            <KeyCap accelerator={hotkeys.clear_chat} />
          </div>
        )}
      </div>
    </div>
  );
}

export function ScreenshotStrip() {
  const items = screenshotQueue((s) => s.items);
  if (items.length === 0) return null;
  return (
    <div id="screenshot-strip" className="screenshot-strip">
      {items.map((item, i) => (
        <div key={item.id} className="screenshot-item" style={{ animationDelay: `${i * 30}ms` }}>
          <img src={item.dataUrl} alt="Captured screen" draggable={false} />
        </div>
      ))}
    </div>
  );
}
