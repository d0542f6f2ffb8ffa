import { useEffect, useState } from 'react';
import { Globe, Loader2, LogOut, RefreshCw } from 'lucide-react';
import { logout, openWeb, refreshAccount } from '../lib/account';
import { authStore, type Account } from '../lib/auth-store';
import { useDeviceSignIn } from '../lib/use-device-sign-in';
import { accountInitials } from './island-data';
import { logFailure } from '../lib/log-failure';

const secondaryButton =
  'flex h-9 w-full items-center justify-center gap-1.5 rounded-[var(--radius-sm)] border border-[var(--border)] bg-[var(--panel-2)] px-3 text-[12.5px] font-semibold text-[var(--text)] hover:bg-[var(--hover)] disabled:opacity-40';

export function ProfileTab() {
  const token = authStore((s) => s.token);
  const account = authStore((s) => s.account);
  useEffect(() => {
    void refreshAccount();
  }, [token]);
  return <div className="p-1">{token && account ? <AccountCard account={account} /> : <SignInCard />}</div>;
}

export function SignInCard() {
  const { code, busy, error, start, cancel } = useDeviceSignIn();
  return (
    <div className="flex flex-col gap-3 rounded-[var(--radius-md)] border border-[var(--border)] bg-[var(--panel-2)] p-4">
      <div className="flex items-center gap-3">
        <span className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full bg-[var(--hover)]">
          <Globe size={18} aria-hidden="true" />
        </span>
        <span className="flex flex-col">
          <span className="text-[13.5px] font-semibold">Sign in to Quorvane</span>
          <span className="text-[11.5px] text-[var(--muted)]">Continue in your browser with email, Google or GitHub.</span>
        </span>
      </div>
      {code !== null ? (
        <>
          <span className="text-[11.5px] text-[var(--muted)]">Confirm this code in your browser:</span>
          <div data-testid="user-code"
            className="select-text rounded-[var(--radius-sm)] border border-dashed border-[var(--border)] bg-[var(--panel)] py-1.5 text-center font-mono text-[20px] font-bold tracking-[0.15em]">
            {code}
          </div>
          <span className="flex items-center justify-center text-[11.5px] text-[var(--muted)]">
            <Loader2 size={12} className="animate-spin" aria-hidden="true" /> Waiting for confirmation…
          </span>
          <button type="button" className={secondaryButton} onClick={cancel}>
            Cancel
          </button>
        </>
      ) : (
        <>
          <button type="button" disabled={busy} onClick={() => void start()}
            className="flex h-9 w-full items-center justify-center gap-1.5 rounded-[var(--radius-sm)] border-0 bg-[var(--primary)] text-[12.5px] font-semibold text-[var(--primary-fg)] hover:opacity-90 disabled:opacity-40">
            {busy && <Loader2 size={14} className="animate-spin" aria-hidden="true" />}
            Sign in with browser
          </button>
          <span className="text-center text-[11.5px] text-[var(--muted)]">
            New here?{' '}
            <button type="button" onClick={() => void openWeb('/signup').catch(logFailure('opening the sign-up page'))}
              className="border-0 bg-transparent p-0 font-semibold text-[var(--brand)] hover:underline">
              Create a free account
            </button>
          </span>
        </>
      )}
      {error && <span role="alert" className="text-[11.5px] text-red-400">{error}</span>}
    </div>
  );
}

export function AccountCard({ account }: { account: Account }) {
  const [refreshing, setRefreshing] = useState(false);
  const email = typeof account.email === 'string' ? account.email : '';
  const key = typeof account.accountKey === 'string' ? account.accountKey : '';
  async function refresh() {
    setRefreshing(true);
    await refreshAccount();
    setRefreshing(false);
  }
  return (
    <div className="flex flex-col gap-2.5">
      <div className="flex items-center gap-3 rounded-[var(--radius-md)] border border-[var(--border)] bg-[var(--panel-2)] p-2.5">
        <span className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full border border-[var(--border)] bg-[var(--hover)] text-[13px] font-bold">
          {accountInitials(account)}
        </span>
        <span className="flex min-w-0 flex-1 flex-col">
          <span className="truncate text-[13.5px] font-semibold" title={email}>{email}</span>
          <span className="truncate text-[11.5px] text-[var(--muted)]">Key {key}</span>
        </span>
        <button type="button" aria-label="Refresh account" onClick={() => void refresh()}
          className="flex h-8 w-8 shrink-0 items-center justify-center rounded-[var(--radius-sm)] border border-[var(--border)] bg-transparent text-[var(--muted)] hover:bg-[var(--hover)] hover:text-[var(--text)]">
          <RefreshCw size={14} aria-hidden="true" className={refreshing ? 'animate-spin' : ''} />
        </button>
      </div>
      <button type="button" className={secondaryButton} onClick={() => void logout()}>
        Log out
        <LogOut size={14} aria-hidden="true" />
      </button>
    </div>
  );
}
