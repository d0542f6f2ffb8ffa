import type { ReactNode } from 'react';
import { ChevronDown, ChevronRight, Keyboard, Moon, Sun } from 'lucide-react';
import { invoke } from '../host/bridge';
import { CUSTOM_PROMPT_LIMIT, cutPrompt } from '../lib/custom-prompt';
import { settingsStore } from '../lib/settings-store';
import {
  ANSWER_LANGUAGES,
  CODE_LANGUAGES,
  INTERVIEW_TYPES,
  OPACITY_MAX,
  OPACITY_MIN,
  opacityFill,
  type Choice,
} from './island-data';
import { ShortcutEditor } from './ShortcutEditor';
import { logFailure } from '../lib/log-failure';

const ANSWER_LANGUAGE_CHOICES: readonly Choice[] = ANSWER_LANGUAGES.map((l) => ({ id: l, label: l }));

export function SectionLabel({ children, right }: { children: ReactNode; right?: ReactNode }) {
  return (
    <div className="mb-1.5 flex items-center justify-between">
      <span className="text-[10.5px] font-semibold uppercase tracking-[0.06em] text-[var(--muted)]">{children}</span>
      {right !== undefined && <span className="text-[10.5px] tabular-nums text-[var(--muted)]">{right}</span>}
    </div>
  );
}

export interface SelectFieldProps {
  value: string;
  options: readonly Choice[];
  onChange(id: string): void;
  label: string;
}

export function SelectField({ value, options, onChange, label }: SelectFieldProps) {
  return (
    <div className="relative">
      <select
        aria-label={label}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        className="h-8 w-full appearance-none rounded-[var(--radius-sm)] border border-[var(--border)] bg-[var(--panel-2)] pl-2 pr-6 text-[12.5px] font-semibold text-[var(--text)] outline-none focus:ring-2 focus:ring-[var(--ring)]"
      >
        {options.map((o) => (
          <option key={o.id} value={o.id}>
            {o.label}
          </option>
        ))}
      </select>
      <ChevronDown size={14} aria-hidden="true"
        className="pointer-events-none absolute right-1.5 top-1/2 -translate-y-1/2 text-[var(--muted)]" />
    </div>
  );
}

function ThemeButton({ active, onClick, icon, children }: { active: boolean; onClick(): void; icon: ReactNode; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-pressed={active}
      onClick={onClick}
      className={`flex h-7 flex-1 items-center justify-center gap-1.5 rounded-[var(--radius-xs)] text-[12px] font-semibold ${
        active ? 'bg-[var(--hover)] text-[var(--text)] shadow-[inset_0_0_0_1px_var(--border)]' : 'bg-transparent text-[var(--muted)]'
      }`}
    >
      {icon}
      {children}
    </button>
  );
}

// The chat window's opacity is applied once the user lets go, not on every step of a drag.
function applyChatOpacity() {
  invoke('set_window_opacity', { opacity: settingsStore.getState().opacity, window: 'chat' }).catch(logFailure('set_window_opacity'));
}

export interface SettingsTabProps {
  showShortcuts: boolean;
  onToggleShortcuts(): void;
}

export function SettingsTab({ showShortcuts, onToggleShortcuts }: SettingsTabProps) {
  const s = settingsStore();
  if (showShortcuts) return <ShortcutEditor onBack={onToggleShortcuts} />;
  return (
    <div className="flex flex-col gap-3 px-3 pb-1 pt-2">
      <section>
        <SectionLabel>Appearance</SectionLabel>
        <div className="flex gap-1 rounded-[var(--radius-sm)] border border-[var(--border)] p-1">
          <ThemeButton active={s.theme === 'light'} onClick={() => s.setTheme('light')} icon={<Sun size={14} aria-hidden="true" />}>
            Light
          </ThemeButton>
          <ThemeButton active={s.theme === 'dark'} onClick={() => s.setTheme('dark')} icon={<Moon size={14} aria-hidden="true" />}>
            Dark
          </ThemeButton>
        </div>
      </section>
      <section>
        <SectionLabel right={`${Math.round(s.opacity * 100)}%`}>Chat opacity</SectionLabel>
        <input
          type="range"
          className="island-range"
          aria-label="Chat opacity"
          min={OPACITY_MIN}
          max={OPACITY_MAX}
          step={0.01}
          value={s.opacity}
          style={{ '--fill': opacityFill(s.opacity) } as React.CSSProperties}
          onChange={(e) => s.setOpacity(Number(e.target.value))}
          onMouseUp={applyChatOpacity}
          onKeyUp={applyChatOpacity}
          onTouchEnd={applyChatOpacity}
        />
      </section>
      <section className="grid grid-cols-[1fr_1.35fr_1fr] gap-2">
        <div>
          <SectionLabel>Language</SectionLabel>
          <SelectField label="Answer language" value={s.answerLanguage} options={ANSWER_LANGUAGE_CHOICES}
            onChange={s.setAnswerLanguage} />
        </div>
        <div>
          <SectionLabel>Type</SectionLabel>
          <SelectField label="Interview type" value={s.mode} options={INTERVIEW_TYPES} onChange={s.setMode} />
        </div>
        <div>
          <SectionLabel>Code</SectionLabel>
          <SelectField label="Programming language" value={s.language} options={CODE_LANGUAGES} onChange={s.setLanguage} />
        </div>
      </section>
      <section>
        <SectionLabel right={`${s.customPrompt.length}/${CUSTOM_PROMPT_LIMIT}`}>Additional prompt</SectionLabel>
        <textarea
          rows={2}
          value={s.customPrompt}
          placeholder="Add custom instructions for the model…"
          onChange={(e) => s.setCustomPrompt(cutPrompt(e.target.value))}
          className="w-full resize-none rounded-[var(--radius-sm)] border border-[var(--border)] bg-[var(--panel-2)] px-2 py-1.5 text-[12.5px] text-[var(--text)] outline-none focus:ring-2 focus:ring-[var(--ring)]"
        />
      </section>
      <button type="button" onClick={onToggleShortcuts}
        className="flex w-full items-center gap-2.5 rounded-[var(--radius-md)] border border-[var(--border)] bg-[var(--panel-2)] p-2 text-left text-[var(--text)] hover:bg-[var(--hover)]">
        <span className="flex h-7 w-7 items-center justify-center rounded-[var(--radius-xs)] bg-[var(--panel)]">
          <Keyboard size={15} aria-hidden="true" />
        </span>
        <span className="flex flex-1 flex-col">
          <span className="text-[12.5px] font-semibold">Edit shortcuts</span>
          <span className="text-[11px] text-[var(--muted)]">Rebind any keyboard shortcut</span>
        </span>
        <ChevronRight size={15} aria-hidden="true" className="text-[var(--muted)]" />
      </button>
    </div>
  );
}
