import { useCallback, useEffect, useRef, useState } from 'react';
import { ArrowLeft, Pencil, RotateCcw } from 'lucide-react';
import { currentWindow, invoke } from '../host/bridge';
import {
  captureAccelerator,
  defaultHotkeys,
  HOTKEY_ACTIONS,
  HOTKEY_GROUPS,
  isMac,
  type HotkeyConfig,
} from '../lib/hotkeys';
import { settingsStore } from '../lib/settings-store';
import { KeyCaps } from '../components/KeyCaps';
import { logFailure } from '../lib/log-failure';

export const IDLE_NOTE = 'Click a shortcut to change it';
export const CAPTURING_NOTE = 'Press the new shortcut · Esc to cancel · ⌫ to clear';

export function conflictNote(label: string): string {
  return `Already used by “${label}”. Try another combination.`;
}

export interface HotkeyProblem {
  action: string;
  message: string;
}


function problemMap(list: unknown): Record<string, string> {
  const map: Record<string, string> = {};
  if (Array.isArray(list)) {
    for (const p of list as HotkeyProblem[]) {
      if (p && typeof p.action === 'string') map[p.action] = String(p.message);
    }
  }
  return map;
}

const setLocked = (locked: boolean) => invoke('island_set_locked', { locked }).catch(logFailure('island_set_locked'));

export function ShortcutEditor({ onBack }: { onBack(): void }) {
  const hotkeys = settingsStore((s) => s.hotkeys);
  const [editing, setEditing] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [problems, setProblems] = useState<Record<string, string>>({});
  // The capture under way, read by the steps that run after an await.
  const editingRef = useRef<string | null>(null);
  const mounted = useRef(true);
  const noteLine = useRef<HTMLParagraphElement>(null);

  const refreshProblems = useCallback(async (config?: HotkeyConfig) => {
    let next: Record<string, string>;
    try {
      next = problemMap(config ? await invoke('update_hotkeys', { config }) : await invoke('resume_hotkeys'));
    } catch {
      next = {};
    }
    if (mounted.current) setProblems(next);
  }, []);

  // The row that captures may lie far below the note in the scrolled panel, and the note is where the
  // capture answers the keys pressed: each note of a capture is brought into view, even one repeated.
  const showNote = useCallback((text: string) => {
    setNote(text);
    noteLine.current?.scrollIntoView?.({ block: 'nearest' });
  }, []);

  const endCapture = useCallback(() => {
    editingRef.current = null;
    setEditing(null);
    setNote(null);
  }, []);

  const finishEditing = useCallback(
    (config?: HotkeyConfig) => {
      endCapture();
      void setLocked(false);
      if (config) settingsStore.getState().setHotkeys(config);
      void refreshProblems(config);
    },
    [endCapture, refreshProblems],
  );

  useEffect(() => {
    mounted.current = true;
    void refreshProblems();
    return () => {
      mounted.current = false;
      editingRef.current = null;
      invoke('resume_hotkeys').catch(logFailure('resume_hotkeys'));
      void setLocked(false);
    };
  }, [refreshProblems]);

  async function startEditing(id: string) {
    if (editingRef.current !== null) return;
    editingRef.current = id;
    setEditing(id);
    showNote(CAPTURING_NOTE);
    await invoke('suspend_hotkeys').catch(logFailure('suspend_hotkeys'));
    // A capture that ended while the host was suspending must not lock the island open again.
    if (editingRef.current !== id) return;
    void setLocked(true);
    await currentWindow.setFocus().catch(logFailure('set_focus'));
  }

  function reset() {
    // Leaving a capture through Reset unlocks like every other way out of it.
    if (editingRef.current !== null) void setLocked(false);
    endCapture();
    settingsStore.getState().setHotkeys({ ...defaultHotkeys });
    void refreshProblems({ ...defaultHotkeys });
  }

  useEffect(() => {
    if (editing === null) return;
    const onKeyDown = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      const stored = settingsStore.getState().hotkeys;
      const result = captureAccelerator(event);
      switch (result.kind) {
        case 'pending':
          return;
        case 'cancel':
          return finishEditing();
        case 'clear':
          return finishEditing({ ...stored, [editing]: '' });
        case 'invalid':
          return showNote(result.message);
        case 'ok': {
          const taken = HOTKEY_ACTIONS.find((a) => a.id !== editing && stored[a.id] === result.accelerator);
          if (taken) return showNote(conflictNote(taken.label));
          return finishEditing({ ...stored, [editing]: result.accelerator });
        }
      }
    };
    const onBlur = () => finishEditing();
    window.addEventListener('keydown', onKeyDown, true);
    window.addEventListener('blur', onBlur);
    return () => {
      window.removeEventListener('keydown', onKeyDown, true);
      window.removeEventListener('blur', onBlur);
    };
  }, [editing, finishEditing, showNote]);

  const headerButton =
    'flex h-8 items-center gap-1.5 rounded-[var(--radius-sm)] border border-[var(--border)] bg-[var(--panel-2)] px-2.5 text-[12px] font-semibold text-[var(--text)] hover:bg-[var(--hover)]';

  return (
    <div className="flex flex-col gap-2 px-3 pb-1 pt-2">
      <div className="grid grid-cols-[1fr_auto_1fr] items-center">
        <button type="button" className={`${headerButton} justify-self-start`} onClick={onBack}>
          <ArrowLeft size={14} aria-hidden="true" />
          Back
        </button>
        <span className="text-[11px] font-bold uppercase tracking-[0.08em]">Shortcuts</span>
        <button type="button" className={`${headerButton} justify-self-end`} onClick={reset}>
          <RotateCcw size={14} aria-hidden="true" />
          Reset
        </button>
      </div>
      <p ref={noteLine} data-testid="editor-note" aria-live="polite" className="m-0 text-[12px] text-[var(--muted)]">
        {note ?? IDLE_NOTE}
      </p>
      {HOTKEY_GROUPS.map((group) => (
        <section key={group}>
          <div className="mb-1 text-[10px] font-semibold uppercase tracking-[0.06em] text-[var(--muted)]">{group}</div>
          <div className="flex flex-col divide-y divide-[var(--border)]">
            {HOTKEY_ACTIONS.filter((a) => a.group === group).map((action) => {
              const capturing = editing === action.id;
              const problem = problems[action.id];
              return (
                <div key={action.id} className="flex items-center gap-2 py-1.5">
                  <div className="flex min-w-0 flex-1 flex-col">
                    <span className="text-[13px] font-semibold">{action.label}</span>
                    {problem !== undefined && (
                      <span className="shortcut-problem leading-snug" title={problem}>
                        {problem}
                      </span>
                    )}
                  </div>
                  <button
                    type="button"
                    aria-label={`Change shortcut for ${action.label}`}
                    onClick={() => void startEditing(action.id)}
                    className={
                      capturing
                        ? 'flex h-9 items-center rounded-[var(--radius-sm)] border border-[var(--brand)] bg-[color-mix(in_srgb,var(--brand)_12%,transparent)] px-2.5 text-[12px] font-semibold text-[var(--brand)] animate-pulse'
                        : 'flex h-9 items-center gap-1.5 rounded-[var(--radius-sm)] border border-dashed border-[var(--muted)] bg-transparent px-2 text-[var(--muted)]'
                    }
                  >
                    {capturing ? (
                      'Press keys…'
                    ) : (
                      <>
                        <Pencil size={12} aria-hidden="true" />
                        <KeyCaps accelerator={hotkeys[action.id]} size="sm" />
                      </>
                    )}
                  </button>
                </div>
              );
            })}
          </div>
        </section>
      ))}
      <p className="m-0 text-[10.5px] text-[var(--muted)]">
        Shortcuts work system-wide, so a combination used here won't reach other apps
        {isMac ? ' (avoid ⌘C, ⌘V, ⌘Tab…)' : ''}.
      </p>
    </div>
  );
}
