import { listen } from '../host/bridge';
import { authStore } from './auth-store';
import { logFailure } from './log-failure';

let installed = false;

/** Clears the session in this page when the host signs out; once per page. */
export function installSignOutListener(): void {
  if (installed) return;
  installed = true;
  // Without it the stores still follow other pages through the shared storage.
  listen('auth-signed-out', () => authStore.getState().signOutLocal()).catch(logFailure('listening for auth-signed-out'));
}
