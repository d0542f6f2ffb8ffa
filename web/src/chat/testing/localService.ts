// The real local service for the chat tests, started through the service tests' launcher. Tests
// that need it skip, with a message, when QUORVANE_SERVICE_BIN is not set (ctest sets it).
import { SERVICE_BIN, requests, signIn, startService, type LoggedRequest } from '../../../tests/service/service';

export { SERVICE_BIN, type LoggedRequest };
if (!SERVICE_BIN) {
  console.warn('QUORVANE_SERVICE_BIN is not set: tests against the local service are skipped');
}

export interface LocalService {
  url: string;
  stop(): Promise<void>;
  post(path: string, body?: unknown): Promise<unknown>;
  requests(): Promise<LoggedRequest[]>;
  signIn(): Promise<string>;
}

export async function startLocalService(): Promise<LocalService> {
  const service = await startService();
  const url = service.baseUrl;
  return {
    url,
    async post(path: string, body?: unknown) {
      const res = await fetch(url + path, {
        method: 'POST',
        headers: body === undefined ? { 'content-length': '0' } : { 'content-type': 'application/json' },
        body: body === undefined ? '' : JSON.stringify(body),
      });
      const reply = await res.json();
      if (!res.ok) throw new Error(`${path}: ${JSON.stringify(reply)}`);
      return reply;
    },
    requests: () => requests(url),
    signIn: () => signIn(url),
    stop: service.stop,
  };
}
