// Starts the real quorvane-service on a free loopback port for a test file, and wraps its
// test controls. The binary comes from QUORVANE_SERVICE_BIN (set by the build's web_tests entry).
import { spawn, type ChildProcess } from 'node:child_process';
import { createInterface } from 'node:readline';

export const SERVICE_BIN = process.env.QUORVANE_SERVICE_BIN ?? '';
export const SKIP_REASON = 'QUORVANE_SERVICE_BIN is not set: build quorvane-service and run through ctest';

export interface RunningService {
  baseUrl: string;
  stderr: () => string;
  stop: () => Promise<void>;
}

export async function startService(env: Record<string, string> = {}, args: string[] = ['--test']): Promise<RunningService> {
  const child: ChildProcess = spawn(SERVICE_BIN, ['--port', '0', ...args], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let errText = '';
  child.stderr!.on('data', (chunk: Buffer) => {
    errText += chunk.toString();
  });
  const baseUrl = await new Promise<string>((resolve, reject) => {
    const lines = createInterface({ input: child.stdout! });
    lines.on('line', (line) => {
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(line);
      if (match) resolve(match[1]);
    });
    child.once('exit', (code) => reject(new Error(`quorvane-service exited with ${code}: ${errText}`)));
    child.once('error', reject);
  });
  return {
    baseUrl,
    stderr: () => errText,
    stop: () =>
      new Promise<void>((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', () => resolve());
        child.kill('SIGTERM');
      }),
  };
}

async function postJson(url: string, body: unknown, headers: Record<string, string> = {}): Promise<Response> {
  return fetch(url, { method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body: JSON.stringify(body) });
}

// Signs in through the device flow; --test mode confirms attempts by itself.
export async function signIn(baseUrl: string): Promise<string> {
  const start = await (await fetch(`${baseUrl}/auth/desktop/start`, { method: 'POST' })).json();
  const poll = await postJson(`${baseUrl}/auth/desktop/poll`, { id: start.id, secret: start.secret });
  if (poll.status !== 200) throw new Error(`sign-in poll answered ${poll.status}`);
  return (await poll.json()).token as string;
}

export async function script(baseUrl: string, scripts: { messages?: unknown[]; transcripts?: unknown[] }): Promise<void> {
  const res = await postJson(`${baseUrl}/__test/script`, scripts);
  if (res.status !== 200) throw new Error(`script refused: ${await res.text()}`);
}

export interface LoggedRequest {
  seq: number;
  method: string;
  path: string;
  status: number;
  headers: Record<string, string>;
  body?: any;
  form?: Record<string, any>;
  clip?: string;
  customPrompt?: string | null;
}

export async function requests(baseUrl: string): Promise<LoggedRequest[]> {
  return (await (await fetch(`${baseUrl}/__test/requests`)).json()).requests;
}

export async function control(baseUrl: string, name: 'reset' | 'release' | 'revoke-sessions' | 'config', body: unknown = {}) {
  const res = await postJson(`${baseUrl}/__test/${name}`, body);
  if (res.status !== 200) throw new Error(`${name} refused: ${await res.text()}`);
}

// Waits for a condition that the service makes true, never for a fixed time.
export async function waitUntil(predicate: () => Promise<boolean> | boolean, timeoutMs = 10_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error('condition not reached in time');
    await new Promise((r) => setTimeout(r, 25));
  }
}

// A 16 kHz mono 16-bit WAV of `samples` samples, silent unless `sample` gives their values.
export function wav16k(samples: number, sample: (i: number) => number = () => 0): Buffer {
  const buf = Buffer.alloc(44 + samples * 2);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + samples * 2, 4);
  buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(16000, 24);
  buf.writeUInt32LE(32000, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) buf.writeInt16LE(sample(i), 44 + i * 2);
  return buf;
}

// Reads a raw server-sent-event body into (event line, parsed data) pairs.
export function parseSse(text: string): { event: string; data: any }[] {
  return text
    .split('\n\n')
    .filter((frame) => frame.trim() !== '')
    .map((frame) => {
      const event = /^event: (.*)$/m.exec(frame)?.[1] ?? '';
      const data = JSON.parse(/^data: (.*)$/m.exec(frame)?.[1] ?? 'null');
      return { event, data };
    });
}
