import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Check, Mic, Monitor, RotateCw } from 'lucide-react';
import { currentWindow, invoke, listen, rejectionText, type Unlisten } from '../host/bridge';
import { isMac } from '../lib/hotkeys';
import { markPage, useAppliedTheme } from '../lib/theme';
import { GateCard } from '../components/GateCard';
import { logFailure } from '../lib/log-failure';

export type PermissionState = 'granted' | 'denied' | 'not-determined';

export interface PermissionsStatus {
  screen: PermissionState;
  microphone: PermissionState;
}

export const POLL_MS = 2000;

const failureText = (err: unknown) => rejectionText(err, 'Something went wrong');

/** What the page shows for a status, on macOS or elsewhere. */
export function derive(status: PermissionsStatus, mac: boolean) {
  const screenOk = status.screen === 'granted';
  const microphoneOk = mac ? status.microphone === 'granted' : status.microphone !== 'denied';
  const allSet = mac ? microphoneOk && screenOk : microphoneOk;
  const total = mac ? 2 : 1;
  const granted = mac ? (screenOk ? 1 : 0) + (microphoneOk ? 1 : 0) : microphoneOk ? 1 : 0;
  const restartNeeded = mac && !screenOk;
  return { screenOk, microphoneOk, allSet, total, granted, restartNeeded };
}

function isStatus(value: unknown): value is PermissionsStatus {
  return typeof value === 'object' && value !== null && 'screen' in value && 'microphone' in value;
}

const sameStatus = (a: PermissionsStatus, b: PermissionsStatus) =>
  a.screen === b.screen && a.microphone === b.microphone;

function Row(props: { icon: ReactNode; title: string; description: string; children: ReactNode }) {
  return (
    <div className="flex items-center gap-3 rounded-[var(--radius-md)] border border-[var(--border)] bg-[var(--panel-2)] p-3">
      <div className="flex h-9 w-9 shrink-0 items-center justify-center rounded-[var(--radius-sm)] bg-[var(--hover)]">
        {props.icon}
      </div>
      <div className="min-w-0 flex-1">
        <div className="text-[13px] font-semibold">
          {props.title}{' '}
          <span className="rounded bg-[var(--hover)] px-1 text-[10px] font-semibold text-[var(--muted)]">Required</span>
        </div>
        <div className="text-[11.5px] text-[var(--muted)]">{props.description}</div>
      </div>
      {props.children}
    </div>
  );
}

const rowButton =
  'h-8 shrink-0 rounded-[var(--radius-sm)] border border-[var(--border)] bg-[var(--panel)] px-3 text-[12px] font-semibold text-[var(--text)] hover:bg-[var(--hover)] disabled:opacity-60';

export function PermissionsApp({ mac = isMac }: { mac?: boolean }) {
  const [status, setStatus] = useState<PermissionsStatus>({ screen: 'not-determined', microphone: 'not-determined' });
  const [requesting, setRequesting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const requestingRef = useRef(false);
  const shown = useRef(status);

  // The poll runs for the whole life of the page: an unchanged reply must not render it again.
  const showStatus = (next: PermissionsStatus) => {
    if (sameStatus(shown.current, next)) return;
    shown.current = next;
    setStatus(next);
  };

  useAppliedTheme();

  useEffect(() => {
    markPage('permissions');
    let mounted = true;
    let kicked = false;
    const unlisten: Unlisten[] = [];

    // The poll runs every few seconds: a failure is logged when it starts, not at every poll.
    let pollFailing = false;
    const refresh = () =>
      invoke<PermissionsStatus>('permissions_status').then(
        (next) => {
          pollFailing = false;
          if (mounted && isStatus(next)) showStatus(next);
        },
        (err) => {
          if (!pollFailing) logFailure('permissions_status')(err);
          pollFailing = true;
        },
      );
    const kick = async () => {
      if (kicked || !mounted) return;
      kicked = true;
      if (mac) await invoke('permissions_request_screen').catch(logFailure('permissions_request_screen'));
      await refresh();
    };
    const keep = (stop: Unlisten) => (mounted ? unlisten.push(stop) : stop());

    void refresh();
    const timer = setInterval(() => void refresh(), POLL_MS);
    currentWindow.isVisible().then((visible) => visible && void kick(), logFailure('is_visible'));
    currentWindow.onFocusChanged((focused) => focused && void kick()).then(keep, logFailure('listening for focus'));
    listen<string>('gate', (gate) => gate === 'permissions' && void kick()).then(keep, logFailure('listening for gate'));

    return () => {
      mounted = false;
      clearInterval(timer);
      for (const stop of unlisten) stop();
    };
  }, [mac]);

  const { screenOk, microphoneOk, allSet, total, granted, restartNeeded } = derive(status, mac);

  function openSettings(pane: 'screen' | 'microphone') {
    setError(null);
    invoke('permissions_open_settings', { pane }).catch((err) => setError(failureText(err)));
  }

  async function allow() {
    if (requestingRef.current) return;
    requestingRef.current = true;
    setRequesting(true);
    setError(null);
    try {
      const next = await invoke<PermissionsStatus>('permissions_request_microphone');
      if (isStatus(next)) showStatus(next);
    } catch (err) {
      setError(failureText(err));
    } finally {
      requestingRef.current = false;
      setRequesting(false);
    }
  }

  function main() {
    if (restartNeeded) invoke('restart_app').catch((err) => setError(failureText(err)));
    else if (allSet) invoke('enter_overlay').catch(logFailure('enter_overlay'));
  }

  const check = <Check size={18} className="shrink-0 text-emerald-400" aria-label="Granted" />;

  return (
    <GateCard heading={allSet ? 'You’re all set' : 'Permissions'}>
      <div className="gate-meter">
        <div data-testid="meter-bar" style={{ width: `${(granted / total) * 100}%` }} />
      </div>
      <p className="m-0 text-[12px] font-semibold text-[var(--muted)]">
        {granted} of {total} granted
      </p>
      {mac && (
        <Row icon={<Monitor size={18} />} title="Screen recording"
          description="Captures screenshots and system audio during the interview.">
          {screenOk ? check : (
            <button type="button" className={rowButton} onClick={() => openSettings('screen')}>Open settings</button>
          )}
        </Row>
      )}
      <Row icon={<Mic size={18} />} title="Microphone" description="Picks up your voice in conversation mode.">
        {microphoneOk ? check : status.microphone === 'denied' || !mac ? (
          <button type="button" className={rowButton} onClick={() => openSettings('microphone')}>Open settings</button>
        ) : (
          <button type="button" className={rowButton} disabled={requesting} onClick={() => void allow()}>Allow</button>
        )}
      </Row>
      {mac && !screenOk && (
        <div className="text-[12px] text-[var(--muted)]">
          <div className="font-semibold text-[var(--text)]">How to grant it</div>
          <ol className="m-0 mt-1 list-decimal pl-5">
            <li>Click “Open settings”.</li>
            <li>Privacy &amp; Security → Screen &amp; System Audio Recording.</li>
            <li>Enable Quorvane (or quorvane if that is what appears).</li>
            <li>Restart, then launch Quorvane again.</li>
          </ol>
        </div>
      )}
      {error !== null && <p role="alert" className="m-0 text-center text-[12px] text-red-400">{error}</p>}
      <button type="button" onClick={main} disabled={!restartNeeded && !allSet}
        className="flex h-10 w-full items-center justify-center gap-2 rounded-[var(--radius-sm)] border-0 bg-[var(--primary)] text-[13.5px] font-semibold text-[var(--primary-fg)] disabled:opacity-60">
        {restartNeeded ? (
          <>
            <RotateCw size={15} aria-hidden="true" />
            Restart Quorvane
          </>
        ) : allSet ? 'Continue' : 'Waiting for access'}
      </button>
      {!allSet && (
        <p className="m-0 text-center text-[11.5px] text-[var(--muted)]">
          {restartNeeded
            ? 'Enable it in System Settings first — macOS keeps screen recording off until Quorvane relaunches.'
            : 'Detecting changes automatically — no restart needed'}
        </p>
      )}
    </GateCard>
  );
}
