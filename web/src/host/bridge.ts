// The only module that touches the host. Pages call the host through `invoke`, hear host events
// through `listen`, and broadcast page events through `emit`. Tests replace the host with
// `setHost(fakeHost)`.

export type Unlisten = () => void;

export interface Host {
  // Label of the window that shows this page, or null when there is none (a plain browser tab).
  windowLabel(): string | null;
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
}

// What the shell injects into every page of the program before any page script runs.
interface NativeBridge {
  label: string;
  // The service address of the developer switch QUORVANE_DEV_SERVICE_URL; null when it is not set.
  serviceUrl?: string | null;
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  // Called by the shell with every host event and every page-emitted event.
  subscribe(handler: (event: string, payload: unknown) => void): void;
}

declare global {
  interface Window {
    __QUORVANE_BRIDGE__?: NativeBridge;
  }
}

function nativeHost(native: NativeBridge): Host {
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  native.subscribe((event, payload) => {
    for (const handler of [...(handlers.get(event) ?? [])]) {
      try {
        handler(payload);
      } catch (err) {
        console.error(err);
      }
    }
  });
  return {
    windowLabel: () => native.label,
    invoke: <T>(cmd: string, args: Record<string, unknown> = {}) => native.invoke(cmd, args) as Promise<T>,
    async listen<T>(event: string, handler: (payload: T) => void) {
      // Attached before the host hears of it: the host hands a new listener what waited for one
      // (a shortcut pressed while the page loaded) before its reply.
      const set = handlers.get(event) ?? new Set();
      const wrapped = handler as (payload: unknown) => void;
      set.add(wrapped);
      handlers.set(event, set);
      let id: number;
      try {
        id = (await native.invoke('plugin:event|listen', { event })) as number;
      } catch (err) {
        set.delete(wrapped);
        throw err;
      }
      return () => {
        set.delete(wrapped);
        void native.invoke('plugin:event|unlisten', { event, eventId: id }).catch((err) =>
          console.error(`unlisten ${event} failed: ${rejectionText(err, 'no reason given')}`),
        );
      };
    },
    async emit(event: string, payload?: unknown) {
      await native.invoke('plugin:event|emit', { event, payload: payload ?? null });
    },
  };
}

// Outside the program (tests, a plain browser) there is no host: every call rejects.
const absentHost: Host = {
  windowLabel: () => null,
  invoke: (cmd) => Promise.reject(`no host for ${cmd}`),
  listen: (event) => Promise.reject(`no host for ${event}`),
  emit: (event) => Promise.reject(`no host for ${event}`),
};

let host: Host | null = null;

function current(): Host {
  if (host) return host;
  const native = typeof window !== 'undefined' ? window.__QUORVANE_BRIDGE__ : undefined;
  host = native ? nativeHost(native) : absentHost;
  return host;
}

/** The service address the program was started with through its developer switch, or null. */
export function developerServiceUrl(): string | null {
  const native = typeof window !== 'undefined' ? window.__QUORVANE_BRIDGE__ : undefined;
  const url = native?.serviceUrl;
  return typeof url === 'string' && url !== '' ? url : null;
}

export function setHost(next: Host | null): void {
  host = next;
}

export function windowLabel(): string | null {
  return current().windowLabel();
}

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return current().invoke<T>(cmd, args);
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return current().listen<T>(event, handler);
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return current().emit(event, payload);
}

/** Undoes listens made in an effect; one still being registered is undone as soon as it is made. */
export function unlistenAll(registrations: Promise<Unlisten>[]): void {
  // A registration that failed has nothing to undo; its failure is said once, here.
  for (const registration of registrations)
    registration.then(
      (unlisten) => unlisten(),
      (err) => console.error(`listen failed: ${rejectionText(err, 'no reason given')}`),
    );
}

// The shell's own window commands that the pages use.
export const currentWindow = {
  isVisible: () => invoke<boolean>('plugin:window|is_visible', { label: windowLabel() }),
  setFocus: () => invoke<null>('plugin:window|set_focus', { label: windowLabel() }),
  startDragging: () => invoke<null>('plugin:window|start_dragging', { label: windowLabel() }),
  // The shell emits `window:focus` / `window:blur` for each window; the payload is its label.
  onFocusChanged(handler: (focused: boolean) => void): Promise<Unlisten> {
    const label = windowLabel();
    return Promise.all([
      listen<string>('window:focus', (l) => l === label && handler(true)),
      listen<string>('window:blur', (l) => l === label && handler(false)),
    ]).then(([a, b]) => () => {
      a();
      b();
    });
  },
};

/** What a failed host call says: the host rejects with the message itself; anything empty gets `fallback`. */
export function rejectionText(err: unknown, fallback: string): string {
  if (typeof err === 'string' && err) return err;
  if (err instanceof Error && err.message) return err.message;
  return fallback;
}

export function openUrl(url: string): Promise<null> {
  return invoke<null>('plugin:opener|open_url', { url });
}
