#!/usr/bin/env python3
"""Cold start: time from starting the program to its login window being mapped, median of N runs,
beside a bare WebKitGTK window program measured in the same run on the same private X server. Also
the memory (PSS of the whole process tree) once the window has been up for a moment.

Then the signed-in overlay, on a desktop with a window manager (and a compositing manager with
--compositor picom): PSS of the whole tree by process with the four pages loaded, again after one
streamed screenshot answer and after a second one, each also as a ratio to four bare web views
rendering without hardware acceleration on the same desktop (PSS splits shared library pages among
every process that maps them, so absolute figures move with whatever else runs; the ratio does not);
and the CPU each process (and the X server) takes while the overlay sits idle for --idle seconds, once
taking the mouse and once click-through. The island tracker's 16 ms tick is pinned by design;
bare_tick, a main loop woken the same way and doing nothing else, measures it alone in the same run.

    python3 bench/cold_start.py [--runs 5] [--build build] [--idle 30] [--compositor picom]

Each run of the program gets a fresh home (no web data yet). No window manager runs for the cold
starts, so the first map of a top-level window on the root is the one being timed.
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
from harness import Session, load_xlib, wait_until  # noqa: E402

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


def tree_pids(pgid):
    pids = []
    for pid in os.listdir('/proc'):
        if pid.isdigit():
            try:
                if os.getpgid(int(pid)) == pgid:
                    pids.append(int(pid))
            except (OSError, ProcessLookupError):
                continue
    return pids


def process_name(pid):
    try:
        with open('/proc/%d/comm' % pid) as f:
            return f.read().strip()
    except OSError:
        return '?'


def pss_by_process(pgid, fields=('Pss:',)):
    """{name: KiB} for every process of the group; names that repeat are summed. With fields
    ('Private_Clean:', 'Private_Dirty:') it is the memory no other process shares (USS): PSS splits
    shared library pages among every process on the machine that maps them, other programs' web
    views included, so it moves with whatever else runs."""
    out = {}
    for pid in tree_pids(pgid):
        try:
            with open('/proc/%d/smaps_rollup' % pid) as f:
                for line in f:
                    if line.startswith(fields):
                        name = process_name(pid)
                        out[name] = out.get(name, 0) + int(line.split()[1])
        except OSError:
            continue
    return out


USS = ('Private_Clean:', 'Private_Dirty:')
# The process's own anonymous memory (heaps, the script engine's heap, compiled code): unlike USS it
# leaves out library pages, which count as private whenever no other process happens to map them.
ANON = ('Anonymous:',)


def steady_pss(pgid, limit=30.0):
    """PSS by process once the tree's total has moved less than 1 % over 3 s (at most `limit` s)."""
    end = time.monotonic() + limit
    last = pss_by_process(pgid)
    while time.monotonic() < end:
        time.sleep(3)  # the interval the total must hold still over; not a wait for something
        now = pss_by_process(pgid)
        if abs(sum(now.values()) - sum(last.values())) < 0.01 * sum(last.values()):
            return now
        last = now
    return last


def cpu_ticks(pid):
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def cpu_by_process(pids_by_name, seconds):
    """{name: % of one core} over `seconds` for each {name: [pid]}."""
    hz = os.sysconf('SC_CLK_TCK')
    before = {name: sum(cpu_ticks(p) for p in pids) for name, pids in pids_by_name.items()}
    time.sleep(seconds)  # the measured interval itself, not a wait for something
    after = {name: sum(cpu_ticks(p) for p in pids) for name, pids in pids_by_name.items()}
    return {name: 100.0 * (after[name] - before[name]) / hz / seconds for name in before}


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
    parser.add_argument('--idle', type=float, default=30.0)
    parser.add_argument('--compositor', default=None)
    parser.add_argument('--overlay-only', action='store_true')
    args = parser.parse_args()
    program = os.environ.get('QUORVANE_BIN', os.path.join(args.build, 'src', 'quorvane'))
    bare = os.path.join(args.build, 'bench', 'bare_webview')
    if args.overlay_only:
        overlay_figures(args, program)
        return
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
    overlay_figures(args, program)


def service_call(url, method, path, body=None):
    import json
    import urllib.request
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url + path, data=data, method=method,
                                 headers={'content-type': 'application/json'} if data else {'content-length': '0'})
    with urllib.request.urlopen(req, timeout=10) as res:
        return json.loads(res.read() or b'null')


def print_table(title, columns):
    """columns: [(heading, {name: value})]; prints one row per process name."""
    names = sorted(set().union(*[c.keys() for _, c in columns]), key=lambda n: -max(c.get(n, 0) for _, c in columns))
    print(title)
    print('  %-22s' % 'process' + ''.join('%16s' % h for h, _ in columns))
    for name in names:
        print('  %-22s' % name + ''.join('%16.1f' % c.get(name, 0) for _, c in columns))
    print('  %-22s' % 'whole tree' + ''.join('%16.1f' % sum(c.values()) for _, c in columns))


def bare_views_pss(session, bare):
    """PSS of four bare web views rendering without hardware acceleration, like the program's four, on
    the session's desktop: the reference the overlay's memory is held against. PSS shares library pages
    among every process that maps them, so the absolute figures move with whatever else runs on the
    machine; the ratio to this reference, measured in the same run, does not."""
    proc = subprocess.Popen([bare, '--views', '4', '--never'], env=session.base_env(), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_until(lambda: len(session.x.search(title='Bare', pid=proc.pid, only_visible=True)) >= 4, 60,
                   what='the four bare views')
        return sum(steady_pss(proc.pid).values())
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def overlay_figures(args, program):
    """Memory and CPU of the signed-in overlay; returns nothing, prints the tables."""
    build = args.build
    os.environ.setdefault('QUORVANE_SERVICE_BIN', os.path.join(build, 'service', 'quorvane-service'))
    # The pages talk to the service address compiled into this build; the local service must be there.
    if 'QUORVANE_SERVICE_URL' not in os.environ:
        with open(os.path.join(build, 'CMakeCache.txt')) as f:
            for line in f:
                if line.startswith('QUORVANE_SERVICE_URL:'):
                    os.environ['QUORVANE_SERVICE_URL'] = line.split('=', 1)[1].strip()
    os.environ['QUORVANE_BIN'] = program
    from test_chat import sign_in  # noqa: E402
    with Session(screen=(1920, 1080), compositor=args.compositor) as s:
        s.x.set_desktop('#3a6ea5')
        reference = bare_views_pss(s, os.path.join(build, 'bench', 'bare_webview'))
        s.start_service()
        # The page driver signs in; it then sits in one long poll per page (a request every 20 s),
        # which is all it adds to the idle figures.
        app = s.start_app(driver=True)
        app.wait_pages(deadline=60)
        sign_in(s, app)
        chat = wait_until(lambda: s.x.window_by_label(app.pid, 'chat', mapped=True), 60, what='the overlay')
        wait_until(lambda: s.x.geometry(chat).height >= 160, 30, what='the chat page asking its height')
        loaded = steady_pss(app.pid)
        loaded_uss = pss_by_process(app.pid, USS)
        loaded_anon = pss_by_process(app.pid, ANON)
        pids = {}
        for pid in tree_pids(app.pid):
            pids.setdefault(process_name(pid), []).append(pid)
        xpids = {'Xvfb (X server)': [s._xvfb.pid]}
        if s.compositor is not None:
            xpids['%s (compositor)' % args.compositor] = [s.compositor.pid]
        idle = cpu_by_process(dict(pids, **xpids), args.idle)
        shots = os.path.join(s.data_dir, 'screenshots')

        def answer(n):
            before = s.x.geometry(chat).height
            s.x.key('ctrl+2')
            wait_until(lambda: os.path.isdir(shots) and os.listdir(shots), 20, what='a screenshot')
            # The thumbnail strip makes the chat taller once the page has queued the screenshot.
            wait_until(lambda: s.x.geometry(chat).height > before, 20, what='the thumbnail in the chat')
            service_call(s.service_url, 'POST', '/__test/config', {'deltaDelayMs': 40})
            heights = []
            s.x.key('ctrl+Return')

            def settled():
                heights.append(s.x.geometry(chat).height)
                asked = [r for r in service_call(s.service_url, 'GET', '/__test/requests')['requests']
                         if r['path'] == '/v1/messages']
                return len(asked) >= n and not os.listdir(shots) and len(heights) > 40 and len(set(heights[-40:])) == 1
            wait_until(settled, 60, interval=0.05, what='the answer to finish and the chat to settle')
            return steady_pss(app.pid), pss_by_process(app.pid, USS), pss_by_process(app.pid, ANON)
        answered, answered_uss, answered_anon = answer(1)
        # A second answer tells a one-time cost (code compiled, caches filled) from growth.
        again, again_uss, again_anon = answer(2)
        s.x.key('ctrl+9')
        time.sleep(1)  # the click-through change is drawn; not a timing
        through = cpu_by_process(dict(pids, **xpids), args.idle)
        bare_tick = os.path.join(build, 'bench', 'bare_tick')
        tick = None
        if os.path.exists(bare_tick):
            proc = subprocess.Popen([bare_tick], env=s.base_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)  # started; not a timing
            tick = cpu_by_process({'bare_tick': [proc.pid]}, args.idle)['bare_tick']
            proc.kill()
            proc.wait()
    print()
    print('signed-in overlay, %s:' % ('compositing manager ' + args.compositor if args.compositor else 'no compositing manager'))
    mib = lambda table: {k: v / 1024 for k, v in table.items()}
    print_table('  PSS by process, MiB', [('pages loaded', mib(loaded)), ('after an answer', mib(answered)),
                                          ('after a second', mib(again))])
    print_table('  USS (private memory) by process, MiB', [('pages loaded', mib(loaded_uss)),
                                                           ('after an answer', mib(answered_uss)),
                                                           ('after a second', mib(again_uss))])
    print_table('  anonymous memory by process, MiB', [('pages loaded', mib(loaded_anon)),
                                                       ('after an answer', mib(answered_anon)),
                                                       ('after a second', mib(again_anon))])
    print_table('  CPU while idle for %d s, %% of one core' % args.idle, [('takes the mouse', idle),
                                                                        ('click-through', through)])
    whole = lambda table: sum(table.values())
    print('  reference: four bare web views without hardware acceleration, PSS %.1f MiB; the overlay against it:'
          ' %.2f x loaded, %.2f x after an answer, %.2f x after a second'
          % (reference / 1024, whole(loaded) / reference, whole(answered) / reference, whole(again) / reference))
    if tick is not None:
        print('  the 16 ms tick alone (bare_tick: a GTK main loop woken every 16 ms): %.2f %% of one core' % tick)


if __name__ == '__main__':
    main()
