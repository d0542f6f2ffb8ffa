#!/usr/bin/env python3
"""Cold start: time from starting the program to its login window being mapped, median of N runs,
beside a bare WebKitGTK window program measured in the same run on the same private X server. Also
the memory (PSS of the whole process tree) once the window has been up for a moment.

    python3 bench/cold_start.py [--runs 5] [--build build]

Each run of the program gets a fresh home (no web data yet). No window manager runs, so the first
map of a top-level window on the root is the one being timed.
"""

import argparse
import ctypes
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))
from harness import Session, load_xlib  # noqa: E402

MAP_NOTIFY = 19
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19


class MapEvent(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('event', ctypes.c_ulong), ('window', ctypes.c_ulong),
                ('override_redirect', ctypes.c_int)]


class XEvent(ctypes.Union):
    _fields_ = [('type', ctypes.c_int), ('xmap', MapEvent), ('pad', ctypes.c_long * 24)]


class MapWatcher:
    """Hears every window mapped on the root window of a display."""

    def __init__(self, display):
        self.X = X = load_xlib()
        X.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        X.XPending.argtypes = [ctypes.c_void_p]
        X.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        X.XConnectionNumber.argtypes = [ctypes.c_void_p]
        self.dpy = X.XOpenDisplay(display.encode())
        X.XSelectInput(self.dpy, X.XDefaultRootWindow(self.dpy), SUBSTRUCTURE_NOTIFY_MASK)
        X.XFlush(self.dpy)
        self.fd = X.XConnectionNumber(self.dpy)

    def drain(self):
        event = XEvent()
        while self.X.XPending(self.dpy):
            self.X.XNextEvent(self.dpy, ctypes.byref(event))

    def wait_map(self, deadline):
        """Monotonic time of the next map of a normal top-level window."""
        event = XEvent()
        while time.monotonic() < deadline:
            while self.X.XPending(self.dpy):
                self.X.XNextEvent(self.dpy, ctypes.byref(event))
                if event.type == MAP_NOTIFY and not event.xmap.override_redirect:
                    return time.monotonic()
            select.select([self.fd], [], [], max(0.0, deadline - time.monotonic()))
        raise RuntimeError('no window was mapped')


def pss_kib(pgid):
    total = 0
    for pid in os.listdir('/proc'):
        if not pid.isdigit():
            continue
        try:
            if os.getpgid(int(pid)) != pgid:
                continue
            with open('/proc/%s/smaps_rollup' % pid) as f:
                for line in f:
                    if line.startswith('Pss:'):
                        total += int(line.split()[1])
        except (OSError, ProcessLookupError):
            continue
    return total


def measure(session, watcher, argv, settle):
    home = tempfile.mkdtemp(prefix='cold-', dir=session.tmp)
    env = session.base_env()
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, 'data'), XDG_CACHE_HOME=os.path.join(home, 'cache'),
               XDG_CONFIG_HOME=os.path.join(home, 'config'))
    watcher.drain()
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        mapped = watcher.wait_map(start + 60)
        time.sleep(settle)  # memory is read once the pages have loaded; not a timing
        memory = pss_kib(proc.pid)
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    return mapped - start, memory


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--runs', type=int, default=5)
    parser.add_argument('--build', default=os.path.join(ROOT, 'build'))
    parser.add_argument('--settle', type=float, default=2.0)
    args = parser.parse_args()
    program = os.environ.get('QUORVANE_BIN', os.path.join(args.build, 'src', 'quorvane'))
    bare = os.path.join(args.build, 'bench', 'bare_webview')
    results = {'quorvane': [], 'bare webview': []}
    with Session(window_manager=False) as session:
        watcher = MapWatcher(session.display)
        # One unmeasured start of each warms the file cache, so every measured run starts alike.
        measure(session, watcher, [program], 0)
        measure(session, watcher, [bare], 0)
        for _ in range(args.runs):
            results['quorvane'].append(measure(session, watcher, [program], args.settle))
            results['bare webview'].append(measure(session, watcher, [bare], args.settle))
    print('cold start to the first window mapped, median of %d runs:' % args.runs)
    medians = {}
    for name, runs in results.items():
        t = statistics.median(r[0] for r in runs) * 1000
        m = statistics.median(r[1] for r in runs) / 1024
        medians[name] = (t, m)
        print('  %-13s %7.0f ms   PSS %6.1f MiB   (runs: %s ms)' % (name, t, m, ', '.join('%.0f' % (r[0] * 1000) for r in runs)))
    q, b = medians['quorvane'], medians['bare webview']
    print('  ratio         %7.2f x   PSS %6.2f x   (quorvane: four windows and pages; bare: one)' % (q[0] / b[0], q[1] / b[1]))
    with tempfile.TemporaryDirectory() as tmp:
        stripped = os.path.join(tmp, 'quorvane')
        subprocess.run(['strip', '-o', stripped, program], check=True)
        print('executable: %.1f MiB as built (with debug info), %.2f MiB stripped'
              % (os.path.getsize(program) / 2**20, os.path.getsize(stripped) / 2**20))


if __name__ == '__main__':
    main()
