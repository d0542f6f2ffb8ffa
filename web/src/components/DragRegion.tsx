import type { MouseEvent } from 'react';
import { currentWindow } from '../host/bridge';
import { logFailure } from '../lib/log-failure';

/**
 * Props that make an element move its window when dragged with the primary button. The shell
 * also honours the `data-drag-region` attribute by itself where it can.
 */
export const dragRegion = {
  'data-drag-region': '',
  onMouseDown(event: MouseEvent<HTMLElement>) {
    if (event.button !== 0) return;
    const target = event.target as HTMLElement;
    if (target.closest('button, a, input, textarea, select, .window-no-drag')) return;
    // A window that cannot be moved just stays where it is.
    currentWindow.startDragging().catch(logFailure('window drag'));
  },
} as const;
