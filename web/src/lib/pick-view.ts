import { windowLabel } from '../host/bridge';

export type View = 'island' | 'chat';

const isView = (value: string | null | undefined): value is View => value === 'island' || value === 'chat';

/** Which application the generic page shows: the `webview` query, else the window, else chat. */
export function pickView(search: string = typeof location !== 'undefined' ? location.search : ''): View {
  const asked = new URLSearchParams(search).get('webview');
  if (isView(asked)) return asked;
  try {
    const label = windowLabel();
    if (isView(label)) return label;
  } catch {
    // Without a readable window label the page falls back to the chat application.
  }
  return 'chat';
}
