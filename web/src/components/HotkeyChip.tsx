import { formatHotkey } from '../lib/formatHotkey';

export interface HotkeyChipProps {
  accelerator: string | null | undefined;
  label: string;
  className?: string;
}

export function HotkeyChip({ accelerator, label, className = '' }: HotkeyChipProps) {
  return (
    <span
      className={`inline-flex h-6 items-center gap-1.5 rounded-full border border-[var(--border)] bg-[var(--panel-2)] pl-1 pr-2 ${className}`}
    >
      <kbd className="inline-flex h-[18px] min-w-[22px] items-center justify-center rounded-[5px] bg-[var(--panel)] px-1 font-sans text-[10px] font-semibold text-[var(--text)]">
        <span className="keycap-label">{formatHotkey(accelerator)}</span>
      </kbd>
      <span className="keycap-label text-[11px] font-semibold capitalize text-[var(--muted)]">{label}</span>
    </span>
  );
}
