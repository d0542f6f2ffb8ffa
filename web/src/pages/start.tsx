import { StrictMode, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';
import { installSignOutListener } from '../lib/authBroadcast';

/** Start-up shared by the window pages: follow host sign-outs, then render the application. */
export function startPage(App: ComponentType, { signOutListener = true } = {}): void {
  if (signOutListener) installSignOutListener();
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
