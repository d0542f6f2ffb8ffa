import { listen } from '../host/bridge';
import { authStore } from './auth-store';

let installed = false;

/** Clears the session in this page when the host signs out; once per page. */
export function installSignOutListener(): void {
  if (installed) return;
  installed = true;
  listen('auth-signed-out', () => authStore.getState().signOutLocal()).catch(() => {
    // Without the host there is nothing to hear; the stores still follow other pages.
  });
}
