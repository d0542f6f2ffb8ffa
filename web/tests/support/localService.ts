// The real local service for the page tests, started through the service tests' launcher.
import { SERVICE_BIN, requests, signIn, startService, waitUntil, type LoggedRequest } from '../service/service';

export { SERVICE_BIN, waitUntil, type LoggedRequest };
export const NO_SERVICE_REASON = 'QUORVANE_SERVICE_BIN is not set (ctest web_tests sets it); skipping the tests that need the local service';

export interface LocalService {
  url: string;
  /** POST a JSON body to one of the service's /__test/ controls. */
  control(path: string, body?: unknown): Promise<unknown>;
  /** The requests the service saw, oldest first. */
  requests(): Promise<LoggedRequest[]>;
  /** Signs in through the device flow and returns the session token. */
  signIn(): Promise<string>;
  stop(): Promise<void>;
}

export async function startLocalService(): Promise<LocalService> {
  const service = await startService();
  const url = service.baseUrl;
  return {
    url,
    async control(path: string, body: unknown = {}) {
      const res = await fetch(`${url}/__test/${path}`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify(body),
      });
      if (!res.ok) throw new Error(`control ${path} failed: ${res.status} ${await res.text()}`);
      return res.json();
    },
    requests: () => requests(url),
    signIn: () => signIn(url),
    stop: service.stop,
  };
}
