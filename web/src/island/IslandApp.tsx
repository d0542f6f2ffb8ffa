import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import {
  Camera,
  ChevronRight,
  Eye,
  House,
  Keyboard,
  Mic,
  PointerOff,
  Power,
  Send,
  Settings,
  User,
  type LucideIcon,
} from 'lucide-react';
import { invoke, listen, unlistenAll } from '../host/bridge';
import { settingsStore } from '../lib/settings-store';
import type { HotkeyConfig } from '../lib/hotkeys';
import { markPage, useAppliedTheme } from '../lib/theme';
import { BrandMark } from '../components/BrandMark';
import { HotkeyChip } from '../components/HotkeyChip';
import { KeyCaps } from '../components/KeyCaps';
import {
  CAPTURE_SETTLE_MS,
  clampPillWidth,
  HOME_ACTION_TEXTS,
  isTextEntry,
  panelHeight,
  pillStatus,
  queuedFrom,
  type IslandTabId,
} from './island-data';
import { SettingsTab } from './SettingsTab';
import { ProfileTab } from './ProfileTab';
import { logFailure } from '../lib/log-failure';

export const ISLAND_TABS: readonly { id: IslandTabId; label: string; icon: LucideIcon }[] = [
  { id: 'home', label: 'Home', icon: House },
  { id: 'settings', label: 'Settings', icon: Settings },
  { id: 'profile', label: 'Profile', icon: User },
];

const HOME_ICONS: Record<string, LucideIcon> = {
  explain_screen: Camera,
  send_screenshots: Send,
  record: Mic,
  toggle_visibility: Eye,
};

export const HOME_ACTIONS = HOME_ACTION_TEXTS.map((entry) => ({ ...entry, icon: HOME_ICONS[entry.action] }));


// The width the element takes in the layout, unaffected by the scale the pill gets while the panel
// is open (a bounding box would shrink with it).
function layoutWidth(el: HTMLElement): number {
  const width = parseFloat(getComputedStyle(el).width);
  return Number.isFinite(width) ? width : el.offsetWidth;
}
const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Measures an element before paint, now and on every size change, while `deps` stay the same.
 * Browsers without a resize observer get the one measurement.
 */
function useMeasured(ref: RefObject<HTMLElement | null>, measure: (el: HTMLElement) => void, deps: unknown[]) {
  const latest = useRef(measure);
  latest.current = measure;
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    latest.current(el);
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => latest.current(el));
    observer.observe(el);
    return () => observer.disconnect();
  }, deps);
}

export function IslandApp() {
  const hotkeys = settingsStore((s) => s.hotkeys);
  const theme = useAppliedTheme();
  const [expanded, setExpanded] = useState(false);
  const [tab, setTab] = useState<IslandTabId>('home');
  const [showShortcuts, setShowShortcuts] = useState(false);
  const [recording, setRecording] = useState(false);
  const [queued, setQueued] = useState(0);
  const [interactable, setInteractable] = useState(true);
  // A hidden page runs no transitions: one started while the window is hidden would play once it shows
  // again, a panel the island no longer has. Changes while hidden take effect at once.
  const [instant, setInstant] = useState(false);
  // The measured sizes go on the shell, the one element that uses them (see IslandApp.css).
  const shellRef = useRef<HTMLDivElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  const pillRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    markPage('island');
    const registrations = [
      listen('recording-changed', (p) => setRecording(Boolean(p))),
      listen('screenshots-changed', (p) => setQueued(queuedFrom(p))),
      listen('island:expanded', (p) => {
        setInstant(document.visibilityState === 'hidden');
        setExpanded(Boolean(p));
      }),
      listen('interactability-changed', (p) => setInteractable(p !== false)),
    ];
    invoke('overlay_interactable').then((reply) => setInteractable(reply !== false), logFailure('overlay_interactable'));
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') setInstant(true);
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      document.removeEventListener('visibilitychange', onVisibility);
      unlistenAll(registrations);
    };
  }, []);

  useEffect(() => {
    invoke('refresh_capture_exclusion').catch(logFailure('refresh_capture_exclusion'));
  }, [theme]);

  useMeasured(
    panelRef,
    (el) => {
      const height = panelHeight(el.scrollHeight);
      shellRef.current?.style.setProperty('--island-h', `${height}px`);
      invoke('island_report_panel_height', { height }).catch(logFailure('island_report_panel_height'));
    },
    [tab, showShortcuts, expanded],
  );

  useMeasured(
    pillRef,
    (el) => {
      const width = clampPillWidth(layoutWidth(el));
      shellRef.current?.style.setProperty('--pill-w', `${width}px`);
      invoke('island_report_pill_width', { width }).catch(logFailure('island_report_pill_width'));
    },
    [recording, queued, interactable],
  );

  const expandIsland = useCallback((next?: IslandTabId) => {
    if (next) setTab(next);
    setInstant(false);
    setExpanded(true);
    invoke('island_expand').catch(logFailure('island_expand'));
    invoke('bring_island_front').catch(logFailure('bring_island_front'));
  }, []);

  const runHomeAction = useCallback(async (action: string) => {
    setExpanded(false);
    await invoke('island_collapse').catch(logFailure('island_collapse'));
    // Let the panel leave the screen before it is captured.
    if (action === 'explain_screen') await sleep(CAPTURE_SETTLE_MS);
    invoke('dispatch_app_action', { action }).catch(logFailure('dispatch_app_action'));
  }, []);

  const setIslandLocked = (locked: boolean) => invoke('island_set_locked', { locked }).catch(logFailure('island_set_locked'));

  const selectTab = (id: IslandTabId) => {
    expandIsland(id);
    setShowShortcuts(false);
  };

  const flag = expanded ? 'true' : 'false';
  let content: ReactNode;
  if (tab === 'home') {
    content = (
      <HomeTab
        hotkeys={hotkeys}
        onAction={(action) => void runHomeAction(action)}
        onEditShortcuts={() => {
          expandIsland('settings');
          setShowShortcuts(true);
        }}
      />
    );
  } else if (tab === 'settings') {
    content = <SettingsTab showShortcuts={showShortcuts} onToggleShortcuts={() => setShowShortcuts((v) => !v)} />;
  } else {
    content = <ProfileTab />;
  }

  return (
    <div className="island-root pointer-events-none" data-expanded={flag}>
      <div
        ref={shellRef}
        className="island-shell pointer-events-auto"
        data-expanded={flag}
        data-instant={instant ? 'true' : undefined}
        onPointerEnter={() => {
          if (!expanded) expandIsland();
        }}
      >
        <button
          type="button"
          className="island-pill-layer window-no-drag"
          aria-label="Open Quorvane menu"
          aria-expanded={expanded}
          onClick={() => expandIsland()}
        >
          <IslandPill recording={recording} queued={queued} hotkeys={hotkeys} interactable={interactable} pillRef={pillRef} />
        </button>
        <div
          ref={panelRef}
          className="island-panel-layer window-no-drag"
          data-testid="island-panel"
          onFocusCapture={(e) => {
            if (isTextEntry(e.target)) void setIslandLocked(true);
          }}
          onBlurCapture={() => void setIslandLocked(false)}
        >
          <IslandTabBar tabs={ISLAND_TABS} active={tab} onSelect={selectTab} onQuit={() => void invoke('quit_app')} />
          <div className="island-rule" />
          <div className="min-h-0 flex-1 overflow-y-auto">{content}</div>
          <div className="island-footer">
            <span className="inline-flex items-center gap-1.5">
              <BrandMark size={12} />
              Quorvane
            </span>
            <span>v{__APP_VERSION__}</span>
          </div>
        </div>
      </div>
    </div>
  );
}

export interface IslandPillProps {
  recording: boolean;
  queued: number;
  hotkeys: HotkeyConfig;
  interactable: boolean;
  pillRef: RefObject<HTMLDivElement | null>;
}

export function IslandPill({ recording, queued, hotkeys, interactable, pillRef }: IslandPillProps) {
  return (
    <div ref={pillRef} className="island-pill-inner window-no-drag">
      <span className="flex min-w-0 items-center gap-2">
        <BrandMark size={15} />
        <span className="island-activity" data-active={recording} data-ready={!recording}>
          <span />
        </span>
        <span data-testid="pill-status" className="truncate text-[12.5px] font-medium">
          {pillStatus(recording, queued)}
        </span>
      </span>
      <span className="flex items-center gap-1.5">
        {!interactable && (
          <span className="island-clickthrough" data-testid="clickthrough-chip">
            <PointerOff size={12} aria-hidden="true" />
            <span className="keycap-label">Click-through</span>
            <KeyCaps accelerator={hotkeys.toggle_interactability} size="sm" />
          </span>
        )}
        {queued > 0 ? (
          <HotkeyChip accelerator={hotkeys.send_screenshots} label="send" />
        ) : (
          <HotkeyChip accelerator={hotkeys.explain_screen} label="capture" />
        )}
        <HotkeyChip accelerator={hotkeys.record} label="listen" />
      </span>
    </div>
  );
}

export interface IslandTabBarProps {
  tabs: typeof ISLAND_TABS;
  active: IslandTabId;
  onSelect(id: IslandTabId): void;
  onQuit(): void;
}

export function IslandTabBar({ tabs, active, onSelect, onQuit }: IslandTabBarProps) {
  return (
    <header className="island-bar">
      <nav className="island-tabs" aria-label="Island">
        {tabs.map(({ id, label, icon: Icon }) => (
          <button key={id} type="button" className="island-tab" data-active={id === active} onClick={() => onSelect(id)}>
            <Icon size={15} strokeWidth={2} aria-hidden="true" />
            {label}
          </button>
        ))}
      </nav>
      <button type="button" className="island-ghost-btn island-ghost-danger" aria-label="Quit" onClick={onQuit}>
        <Power size={15} aria-hidden="true" />
      </button>
    </header>
  );
}

export interface HomeTabProps {
  hotkeys: HotkeyConfig;
  onAction(action: string): void;
  onEditShortcuts(): void;
}

export function HomeTab({ hotkeys, onAction, onEditShortcuts }: HomeTabProps) {
  return (
    <div className="flex flex-col gap-2.5 p-3">
      <div className="flex flex-col divide-y divide-[var(--border)] overflow-hidden rounded-[var(--radius-md)] border border-[var(--border)] bg-[var(--panel-2)]">
        {HOME_ACTIONS.map(({ action, icon: Icon, title, sub }) => (
          <button key={action} type="button" onClick={() => onAction(action)}
            className="flex w-full items-center gap-3 bg-transparent px-3 py-2.5 text-left text-[var(--text)] hover:bg-[var(--hover)]">
            <span className="flex h-9 w-9 shrink-0 items-center justify-center rounded-[var(--radius-sm)] border border-[var(--border)] bg-[var(--panel)]">
              <Icon size={16} aria-hidden="true" />
            </span>
            <span className="flex min-w-0 flex-1 flex-col">
              <span className="text-[13.5px] font-semibold">{title}</span>
              <span className="truncate text-[11.5px] text-[var(--muted)]">{sub}</span>
            </span>
            <KeyCaps accelerator={hotkeys[action]} />
          </button>
        ))}
      </div>
      <button type="button" onClick={onEditShortcuts}
        className="flex h-11 w-full items-center gap-2.5 rounded-[var(--radius-md)] border border-[var(--border)] bg-[var(--panel-2)] px-3 text-[13px] font-semibold text-[var(--text)] hover:bg-[var(--hover)]">
        <Keyboard size={16} aria-hidden="true" />
        <span className="flex-1 text-left">All shortcuts</span>
        <ChevronRight size={16} aria-hidden="true" className="text-[var(--muted)]" />
      </button>
    </div>
  );
}
