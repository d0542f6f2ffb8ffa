// A fake host for tests. It records every invoke, listen and emit, lets a test fire host events,
// and fails the running test on any invoke it has no handler for.
import { onTestFinished } from 'vitest';
import { setHost, type Host, type Unlisten } from './bridge';

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export class FakeHost implements Host {
  readonly calls: Call[] = [];
  readonly emitted: { event: string; payload: unknown }[] = [];
  readonly unhandled: Call[] = [];
  private readonly handlers = new Map<string, CommandHandler>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private readonly failingListens = new Set<string>();

  constructor(private label: string | null = null) {}

  windowLabel(): string | null {
    return this.label;
  }

  setLabel(label: string | null): void {
    this.label = label;
  }

  /** Answers `cmd` with the handler's value; a handler that throws makes the invoke reject with it. */
  on(cmd: string, handler: CommandHandler = () => null): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Makes `listen` for this event reject, as a host that refuses it would. */
  failListen(event: string): this {
    this.failingListens.add(event);
    return this;
  }

  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const call = { cmd, args };
    this.calls.push(call);
    const handler = this.handlers.get(cmd);
    if (!handler) {
      this.unhandled.push(call);
      return Promise.reject(`fake host: no handler for ${cmd}`);
    }
    try {
      return Promise.resolve(handler(args) as T);
    } catch (err) {
      return Promise.reject(err);
    }
  }

  listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
    if (this.failingListens.has(event)) return Promise.reject(`fake host: cannot listen to ${event}`);
    const set = this.listeners.get(event) ?? new Set();
    const wrapped = handler as (payload: unknown) => void;
    set.add(wrapped);
    this.listeners.set(event, set);
    return Promise.resolve(() => {
      set.delete(wrapped);
    });
  }

  emit(event: string, payload?: unknown): Promise<void> {
    this.emitted.push({ event, payload: payload ?? null });
    // The shell broadcasts page events to every page, this one included.
    this.fire(event, payload ?? null);
    return Promise.resolve();
  }

  /** Delivers a host event to this page's listeners. */
  fire(event: string, payload: unknown = null): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  invoked(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

/** Installs a fake host for the running test and checks at its end that every invoke was handled. */
export function installFakeHost(label: string | null = null): FakeHost {
  const host = new FakeHost(label);
  setHost(host);
  onTestFinished(() => {
    setHost(null);
    if (host.unhandled.length > 0) {
      throw new Error(`fake host: unhandled invoke(s): ${host.unhandled.map((c) => c.cmd).join(', ')}`);
    }
  });
  return host;
}
