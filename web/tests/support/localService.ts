// Starts the real local service on a free loopback port for tests that talk to it over HTTP.
import { spawn, type ChildProcess } from 'node:child_process';

export const SERVICE_BIN = process.env.QUORVANE_SERVICE_BIN ?? '';
export const NO_SERVICE_REASON = 'QUORVANE_SERVICE_BIN is not set (ctest web_tests sets it); skipping the tests that need the local service';

export interface LocalService {
  url: string;
  /** POST a JSON body to one of the service's /__test/ controls. */
  control(path: string, body?: unknown): Promise<unknown>;
  /** The requests the service saw, oldest first. */
  requests(): Promise<{ method: string; path: string; status: number; headers: Record<string, string> }[]>;
  stop(): Promise<void>;
}

export async function startLocalService(): Promise<LocalService> {
  const child: ChildProcess = spawn(SERVICE_BIN, ['--port', '0', '--test'], { stdio: ['ignore', 'pipe', 'pipe'] });
  // The service logs every request on standard error; keep it only to explain a failed start.
  let errors = '';
  child.stderr!.on('data', (chunk: Buffer) => {
    if (errors.length < 4000) errors += chunk.toString();
  });
  const url = await new Promise<string>((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`service did not start: ${out}${errors}`)), 15000);
    child.stdout!.on('data', (chunk: Buffer) => {
      out += chunk.toString();
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`service exited with ${code}: ${out}${errors}`));
    });
  });
  child.stdout!.resume();
  const control = async (path: string, body: unknown = {}) => {
    const res = await fetch(`${url}/__test/${path}`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`control ${path} failed: ${res.status} ${await res.text()}`);
    return res.json();
  };
  return {
    url,
    control,
    async requests() {
      const res = await fetch(`${url}/__test/requests`);
      return ((await res.json()) as { requests: never[] }).requests;
    },
    stop: () =>
      new Promise<void>((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', () => resolve());
        child.kill('SIGTERM');
      }),
  };
}

/** Polls `predicate` until it holds or the deadline passes. */
export async function waitUntil(predicate: () => Promise<boolean> | boolean, ms = 10000): Promise<void> {
  const end = Date.now() + ms;
  while (!(await predicate())) {
    if (Date.now() > end) throw new Error('condition not reached in time');
    await new Promise((r) => setTimeout(r, 20));
  }
}
