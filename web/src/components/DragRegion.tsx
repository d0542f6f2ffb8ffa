import type { MouseEvent } from 'react';
import { currentWindow } from '../host/bridge';
import { logFailure } from '../lib/log-failure';

/**
 * Moves the window when the primary button goes down on a drag region, not on a control inside it.
 * A mouse press, not a pointer press: a page that missed the release of an earlier press (the
 * window manager takes it during a move) reports the next press as a pointer move, never a
 * pointer down, yet still as a mouse down.
 */
export function startWindowDrag(event: MouseEvent<HTMLElement>): void {
  if (event.button !== 0) return;
  const target = event.target as HTMLElement;
  if (target.closest('button, a, input, textarea, select, .window-no-drag')) return;
  // The engine lets a selection begin even in unselectable text, and the pointer may cross the page
  // before the window manager takes it.
  event.preventDefault();
  // A window that cannot be moved just stays where it is.
  currentWindow.startDragging().catch(logFailure('window drag'));
}

/** Props that make an element a drag region of its window. */
export const dragRegion = {
  'data-drag-region': '',
  onMouseDown: startWindowDrag,
} as const;
