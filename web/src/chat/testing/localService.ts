// Starts the real local service for a test file. Tests that need it skip, with a message, when
// QUORVANE_SERVICE_BIN is not set (ctest sets it for the web tests).
import { spawn, type ChildProcess } from 'node:child_process';
import { createInterface } from 'node:readline';

export const SERVICE_BIN = process.env.QUORVANE_SERVICE_BIN ?? '';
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

export interface LoggedRequest {
  method: string;
  path: string;
  status: number;
  headers: Record<string, string>;
  query: Record<string, string>;
  form?: Record<string, unknown>;
  customPrompt?: string | null;
}

export async function startLocalService(): Promise<LocalService> {
  const child: ChildProcess = spawn(SERVICE_BIN, ['--port', '0', '--test'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise<string>((resolve, reject) => {
    const lines = createInterface({ input: child.stdout! });
    lines.on('line', (line) => {
      const found = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(line);
      if (found) resolve(found[1]);
    });
    child.once('exit', (code) => reject(new Error(`local service exited early (${code})`)));
  });
  const post = async (path: string, body?: unknown) => {
    const res = await fetch(url + path, {
      method: 'POST',
      headers: body === undefined ? { 'content-length': '0' } : { 'content-type': 'application/json' },
      body: body === undefined ? '' : JSON.stringify(body),
    });
    const reply = await res.json();
    if (!res.ok) throw new Error(`${path}: ${JSON.stringify(reply)}`);
    return reply;
  };
  return {
    url,
    post,
    async requests() {
      const res = await fetch(`${url}/__test/requests`);
      return ((await res.json()) as { requests: LoggedRequest[] }).requests;
    },
    async signIn() {
      const start = (await post('/auth/desktop/start')) as { id: string; secret: string };
      const done = (await post('/auth/desktop/poll', { id: start.id, secret: start.secret })) as { token: string };
      return done.token;
    },
    stop: () =>
      new Promise<void>((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', () => resolve());
        child.kill('SIGTERM');
      }),
  };
}
