import { acceleratorParts } from '../lib/hotkeys';

export interface KeyCapsProps {
  accelerator: string | null | undefined;
  size?: 'md' | 'sm';
}

export function KeyCaps({ accelerator, size = 'md' }: KeyCapsProps) {
  const parts = acceleratorParts(accelerator);
  if (parts.length === 0) return <span className="text-[var(--muted)]">Not set</span>;
  const cap =
    size === 'sm' ? 'min-h-[22px] min-w-[22px] text-[11px]' : 'min-h-[26px] min-w-[26px] text-[12px]';
  return (
    <span className="inline-flex items-center gap-1" aria-label={parts.join(' ')}>
      {parts.map((part, i) => (
        <kbd
          key={i}
          aria-hidden="true"
          className={`inline-flex items-center justify-center rounded-[7px] border border-[var(--border)] bg-[var(--panel)] px-1.5 font-sans font-semibold text-[var(--text)] shadow-[inset_0_-1px_0_var(--border)] ${cap}`}
        >
          <span className="keycap-label">{part}</span>
        </kbd>
      ))}
    </span>
  );
}
