import { useEffect, useState } from 'react';
import { Loader2 } from 'lucide-react';
import { invoke, listen, type Unlisten } from '../host/bridge';
import { openWeb } from '../lib/account';
import { authStore } from '../lib/auth-store';
import { markPage, useAppliedTheme } from '../lib/theme';
import { useDeviceSignIn } from '../lib/use-device-sign-in';
import { GateCard } from '../components/GateCard';
import { logFailure } from '../lib/log-failure';

export function LoginApp() {
  const token = authStore((s) => s.token);
  const [loaded, setLoaded] = useState(() => authStore.persist.hasHydrated());
  const { code, busy, error, start, cancel, reset } = useDeviceSignIn(() => invoke('advance_after_auth'));

  useAppliedTheme();

  useEffect(() => {
    markPage('login');
    const stop = authStore.persist.onFinishHydration(() => setLoaded(true));
    if (authStore.persist.hasHydrated()) setLoaded(true);
    return stop;
  }, []);

  useEffect(() => {
    let unlisten: Unlisten | undefined;
    let gone = false;
    listen('auth-signed-out', reset).then(
      (stop) => (gone ? stop() : (unlisten = stop)),
      logFailure('listening for auth-signed-out'),
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [reset]);

  // A held session moves on to the overlay: one kept from an earlier run, one made here, or one
  // made in another page and picked up through the store. A sign-in made here therefore enters
  // the overlay twice, once for the session and once for the sign-in: the host's entry ends in the
  // same state, and the second is a retry when the first failed.
  useEffect(() => {
    if (loaded && token) invoke('advance_after_auth').catch(logFailure('advance_after_auth'));
  }, [loaded, token]);

  return (
    <GateCard heading="Quorvane">
      {code !== null ? (
        <>
          <p className="m-0 text-center text-[12.5px] text-[var(--muted)]">Continue in your browser</p>
          <div
            data-testid="user-code"
            className="select-text rounded-[var(--radius-sm)] border border-dashed border-[var(--border)] bg-[var(--panel-2)] py-2 text-center font-mono text-[22px] font-bold tracking-[0.18em]"
          >
            {code}
          </div>
          <p className="m-0 flex items-center justify-center gap-1.5 text-[12px] text-[var(--muted)]">
            <Loader2 size={13} className="animate-spin" aria-hidden="true" /> Waiting for confirmation…
          </p>
          <button type="button" onClick={cancel}
            className="h-9 w-full rounded-[var(--radius-sm)] border border-[var(--border)] bg-[var(--panel-2)] text-[13px] font-medium text-[var(--text)] hover:bg-[var(--hover)]">
            Cancel
          </button>
        </>
      ) : (
        <>
          <button type="button" onClick={() => void start()} disabled={busy}
            className="flex h-10 w-full items-center justify-center gap-2 rounded-[var(--radius-sm)] border-0 bg-[var(--primary)] text-[13.5px] font-semibold text-[var(--primary-fg)] disabled:opacity-70">
            {busy && <Loader2 size={15} className="animate-spin" aria-hidden="true" />}
            Sign in with browser
          </button>
          <p className="m-0 text-center text-[12px] text-[var(--muted)]">
            New here?{' '}
            <button type="button" onClick={() => void openWeb('/signup').catch(logFailure('opening the sign-up page'))}
              className="border-0 bg-transparent p-0 text-[12px] font-semibold text-[var(--accent)] underline-offset-2 hover:underline">
              Create a free account
            </button>
          </p>
        </>
      )}
      {error && <p role="alert" className="m-0 text-center text-[12px] text-red-400">{error}</p>}
    </GateCard>
  );
}
