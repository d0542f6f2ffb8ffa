// The service client shared by the pages: base addresses, the session header, the request wrapper
// with its sign-out rule, and the device-code sign-in.
import { developerServiceUrl, invoke, openUrl } from '../host/bridge';
import { authStore, currentToken, type Account } from './auth-store';
import { isRecord } from './persist-storage';

const trimSlash = (url: string) => url.replace(/\/+$/, '');

// The host's developer switch wins over the built-in address, so tests can run a service of their own.
let serviceBase = trimSlash(developerServiceUrl() ?? __SERVICE_URL__);
let webBase = trimSlash(__WEB_URL__);

/** The service base URL, without a trailing "/"; every request path is appended to it. */
export function serviceUrl(): string {
  return serviceBase;
}

/** Points the client at another service, for tests that start their own on a free port. */
export function setBaseUrls(service: string, web: string = service): void {
  serviceBase = trimSlash(service);
  webBase = trimSlash(web);
}

export const SESSION_HEADER = 'x-quorvane-session';
export const UNREACHABLE_TEXT = "Can't reach the Quorvane service. Check your connection.";
export const SIGN_IN_EXPIRED = 'Sign-in expired. Please try again.';
export const SIGN_IN_TIMED_OUT = 'Sign-in timed out. Please try again.';
export const SIGN_IN_FAILED = 'Sign-in failed. Please try again.';
export const BAD_SIGN_IN_PAGE = 'The service sent an invalid sign-in page address.';

export class ApiError extends Error {
  /** HTTP status of the reply, or 0 when the service could not be reached. */
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

export function sessionHeaders(): Record<string, string> {
  const token = currentToken();
  return token ? { [SESSION_HEADER]: token } : {};
}

export function errorText(body: unknown, fallback: string): string {
  if (isRecord(body)) {
    const error = body.error;
    if (typeof error === 'string') return error;
    if (isRecord(error) && 'message' in error) return String(error.message);
  }
  return fallback;
}

export interface RequestOptions {
  method?: string;
  body?: string;
  headers?: Record<string, string>;
}

async function parseBody(res: Response): Promise<unknown> {
  try {
    const text = await res.text();
    return text === '' ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

export async function apiRequest<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
  // The token is taken once: a reply is judged against the session it was sent for.
  const token = currentToken();
  const headers: Record<string, string> = {
    ...(options.body !== undefined ? { 'content-type': 'application/json' } : {}),
    ...(token ? { [SESSION_HEADER]: token } : {}),
    ...options.headers,
  };
  let res: Response;
  try {
    res = await fetch(serviceBase + path, { method: options.method ?? 'GET', headers, body: options.body });
  } catch {
    throw new ApiError(UNREACHABLE_TEXT, 0);
  }
  const body = await parseBody(res);
  // A late 401 for a session that has since ended or been replaced must not end the new one.
  if (res.status === 401 && token !== null && currentToken() === token) void signOut();
  if (res.status < 200 || res.status > 299) {
    throw new ApiError(errorText(body, `Request failed (${res.status})`), res.status);
  }
  return body as T;
}

export async function signOut(): Promise<void> {
  try {
    await invoke('sign_out');
  } catch {
    authStore.getState().signOutLocal();
  }
}

export async function logout(): Promise<void> {
  try {
    await apiRequest('/auth/logout', { method: 'POST' });
  } catch {
    // The session ends on this side whatever the service says.
  }
  await signOut();
}

export async function refreshAccount(): Promise<Account | null> {
  const token = currentToken();
  if (!token) return null;
  try {
    const account = await apiRequest<unknown>('/account');
    // A reply for a session that ended or changed meanwhile belongs to nobody.
    if (currentToken() !== token || !isRecord(account)) return null;
    authStore.getState().setAccount(account as Account);
    return account as Account;
  } catch {
    return null;
  }
}

export function openWeb(path: string): Promise<unknown> {
  return openUrl(webBase + path);
}

interface StartReply {
  id: string;
  secret: string;
  userCode: string;
  url: string;
  expiresAt: string;
}

function isWebAddress(text: string): boolean {
  try {
    const { protocol } = new URL(text);
    return protocol === 'http:' || protocol === 'https:';
  } catch {
    return false;
  }
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export interface SignInTiming {
  /** Pause before each poll. */
  pollMs: number;
}

/**
 * The device-code sign-in: shows the code, opens the sign-in page and polls until the service
 * confirms, the attempt expires or the signal aborts. Resolves when signed in or aborted.
 */
export async function deviceSignIn(
  onCode: (code: string) => void,
  signal: AbortSignal,
  timing: SignInTiming = { pollMs: 2000 },
): Promise<void> {
  const start = await apiRequest<unknown>('/auth/desktop/start', { method: 'POST' });
  if (
    !isRecord(start) ||
    typeof start.id !== 'string' ||
    typeof start.secret !== 'string' ||
    typeof start.userCode !== 'string' ||
    typeof start.url !== 'string'
  ) {
    throw new Error(SIGN_IN_FAILED);
  }
  const attempt = start as unknown as StartReply;
  onCode(attempt.userCode);
  // Only a web page may be handed to the system browser, whatever the service sends.
  if (!isWebAddress(attempt.url)) throw new Error(BAD_SIGN_IN_PAGE);
  // The host's rejection is a plain text and rejects the sign-in as it is; the reason itself goes to
  // the host's diagnostics.
  await openUrl(attempt.url);
  const deadline = Date.parse(String(attempt.expiresAt));

  while (!signal.aborted && Date.now() < deadline) {
    await wait(timing.pollMs);
    if (signal.aborted) break;
    let res: Response;
    try {
      res = await fetch(serviceBase + '/auth/desktop/poll', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ id: attempt.id, secret: attempt.secret }),
      });
    } catch {
      continue;
    }
    // Cancel wins over a poll that was already on its way.
    if (signal.aborted) break;
    if (res.status === 202) continue;
    if (res.status >= 200 && res.status <= 299) {
      const body = await parseBody(res);
      if (signal.aborted) break;
      if (!isRecord(body) || typeof body.token !== 'string' || body.token === '') throw new Error(SIGN_IN_FAILED);
      authStore.getState().setSession(body.token, isRecord(body.account) ? (body.account as Account) : null);
      return;
    }
    throw new Error(SIGN_IN_EXPIRED);
  }
  if (signal.aborted) return;
  throw new Error(SIGN_IN_TIMED_OUT);
}
