import { useCallback, useEffect, useRef, useState } from 'react';
import { deviceSignIn } from './account';

export const FALLBACK_ERROR = 'Something went wrong';

export interface DeviceSignInView {
  code: string | null;
  busy: boolean;
  error: string | null;
  start(): Promise<void>;
  cancel(): void;
  /** Abandons the running attempt and clears the view, error included. */
  reset(): void;
}

/**
 * One device sign-in at a time for a card or window: a new start or a cancel aborts the running
 * attempt, and an aborted attempt never touches the view again. `afterSignIn` runs only for an
 * attempt that was not aborted; its failure is shown like the sign-in's own.
 */
export function useDeviceSignIn(afterSignIn?: () => Promise<unknown>): DeviceSignInView {
  const [code, setCode] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const attempt = useRef<AbortController | null>(null);
  const after = useRef(afterSignIn);
  after.current = afterSignIn;

  useEffect(() => () => attempt.current?.abort(), []);

  const start = useCallback(async () => {
    attempt.current?.abort();
    const current = new AbortController();
    attempt.current = current;
    setBusy(true);
    setError(null);
    setCode(null);
    try {
      await deviceSignIn((shown) => {
        if (!current.signal.aborted) setCode(shown);
      }, current.signal);
      if (!current.signal.aborted && after.current) await after.current();
    } catch (err) {
      if (!current.signal.aborted) setError(err instanceof Error ? err.message : FALLBACK_ERROR);
    } finally {
      if (attempt.current === current) {
        setBusy(false);
        setCode(null);
      }
    }
  }, []);

  const cancel = useCallback(() => {
    attempt.current?.abort();
    setBusy(false);
    setCode(null);
  }, []);

  const reset = useCallback(() => {
    cancel();
    setError(null);
  }, [cancel]);

  return { code, busy, error, start, cancel, reset };
}
