// Test helper: makes a mocked `deviceSignIn` hand each attempt to the test, which then shows its
// code and ends it when it chooses.
import { vi } from 'vitest';
import { deviceSignIn } from './account';

export interface Attempt {
  onCode: (code: string) => void;
  signal: AbortSignal;
  resolve: () => void;
  reject: (err: unknown) => void;
}

/** Requires `vi.mock('…/lib/account')` with `deviceSignIn: vi.fn()` in the calling test file. */
export function captureSignInAttempts(): Attempt[] {
  const attempts: Attempt[] = [];
  vi.mocked(deviceSignIn).mockImplementation(
    (onCode, signal) => new Promise<void>((resolve, reject) => attempts.push({ onCode, signal, resolve, reject })),
  );
  return attempts;
}
