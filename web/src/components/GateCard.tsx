import type { ReactNode } from 'react';
import { X } from 'lucide-react';
import { invoke } from '../host/bridge';
import { BrandMark } from './BrandMark';
import { dragRegion } from './DragRegion';
import { logFailure } from '../lib/log-failure';

/** The card of the login and permissions windows: drag strip, quit button, heading, then content. */
export function GateCard({ heading, children }: { heading: string; children: ReactNode }) {
  return (
    <div className="gate-card">
      <div className="gate-drag window-drag" {...dragRegion} />
      <button type="button" className="gate-quit" title="Quit Quorvane" aria-label="Quit Quorvane"
        onClick={() => void invoke('quit_app').catch(logFailure('quit_app'))}>
        <X size={14} />
      </button>
      <div className="window-drag flex items-center justify-center gap-2" {...dragRegion}>
        <BrandMark size={22} />
        <h1 className="m-0 text-[17px] font-semibold">{heading}</h1>
      </div>
      <div className="window-no-drag flex flex-col gap-3">{children}</div>
    </div>
  );
}
