"""End-to-end test harness: a private X server with a window manager, the local service, the real
program with a private home, and helpers to look at windows from outside.

Typical use:

    from harness import Session, wait_until

    with Session(screen=(1280, 800)) as s:
        s.start_service()          # optional; before the program, on a free port of its own
        app = s.start_app()
        win = wait_until(lambda: s.x.find_window(title='Quorvane', pid=app.pid, mapped=True), 20)
        assert s.x.geometry(win).width == 380
        app.wait_stderr(r'some line')

Driving the pages: `s.start_app(driver=True)` loads a developer script into every page (the
QUORVANE_DEV_SCRIPT switch of the program, off by default) that fetches JavaScript from a small HTTP
server in this process and posts the results back. `app.page('login').eval('return 1 + 1')` runs an
async function body in the page whose window has that label, with `bridge` bound to
window.__QUORVANE_BRIDGE__, and returns its JSON result (or raises PageError with the rejection).

Every port belongs to the session: the X server picks its display, the page driver and the service
listen on free ports they pick themselves, and the program is told the service's address through
its QUORVANE_DEV_SERVICE_URL switch, so nothing depends on what else listens on the machine.
"""

import contextlib
import ctypes
import ctypes.util
import http.server
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))


class TimeoutError(AssertionError):
    pass


def wait_until(predicate, deadline=20.0, interval=0.05, what=None):
    """Calls predicate until it returns something truthy and returns that; fails after `deadline`
    seconds. The interval is only the polling rate of an observable condition."""
    end = time.monotonic() + deadline
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except Exception as err:  # the condition may not be observable yet
            last_error = err
        if time.monotonic() >= end:
            msg = 'timed out after %.1fs waiting for %s' % (deadline, what or getattr(predicate, '__name__', 'condition'))
            if last_error is not None:
                msg += ' (last error: %r)' % (last_error,)
            raise TimeoutError(msg)
        time.sleep(interval)


class Lines:
    """Collects the lines of a pipe in a thread; tests wait on them."""

    def __init__(self, stream, echo_prefix=None):
        self.lines = []
        self._cond = threading.Condition()
        self._echo = echo_prefix
        if stream is not None:
            threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b''):
            line = raw.decode('utf-8', 'replace').rstrip('\n')
            if self._echo is not None:
                sys.stderr.write('%s%s\n' % (self._echo, line))
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        stream.close()

    def snapshot(self):
        with self._cond:
            return list(self.lines)

    def matching(self, pattern):
        rx = re.compile(pattern)
        return [l for l in self.snapshot() if rx.search(l)]

    def wait(self, pattern, deadline=20.0, count=1):
        rx = re.compile(pattern)
        end = time.monotonic() + deadline
        with self._cond:
            while True:
                hits = [l for l in self.lines if rx.search(l)]
                if len(hits) >= count:
                    return hits[count - 1]
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError('no line matching %r within %.1fs; got:\n%s' % (pattern, deadline, '\n'.join(self.lines[-40:])))
                self._cond.wait(left)


class Geometry:
    def __init__(self, x, y, width, height):
        self.x, self.y, self.width, self.height = x, y, width, height

    def __repr__(self):
        return 'Geometry(x=%d, y=%d, width=%d, height=%d)' % (self.x, self.y, self.width, self.height)

    def __eq__(self, other):
        return (self.x, self.y, self.width, self.height) == (other.x, other.y, other.width, other.height)


class XTools:
    """Looks at the X server from outside with xprop, xwininfo and xdotool (and XShape through ctypes)."""

    def __init__(self, display):
        self.display = display
        self.env = dict(os.environ, DISPLAY=display)

    def run(self, *args, check=True):
        res = subprocess.run(args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        if check and res.returncode != 0:
            raise RuntimeError('%s failed: %s' % (' '.join(args), res.stderr.decode(errors='replace')))
        return res.stdout.decode('utf-8', 'replace')

    # -- finding windows
    def search(self, title=None, wm_class=None, pid=None, only_visible=False):
        """Client windows matching every given criterion (title and wm_class are regular expressions)."""
        args = ['xdotool', 'search']
        if only_visible:
            args.append('--onlyvisible')
        if pid is not None:
            args += ['--pid', str(pid)]
        if title is not None:
            args += ['--name', title]
        elif wm_class is not None:
            args += ['--class', wm_class]
        elif pid is None:
            args += ['--name', '.*']
        out = self.run(*args, check=False)
        ids = [int(w) for w in out.split()]
        if title is not None and wm_class is not None:
            ids = [w for w in ids if re.search(wm_class, self.prop(w, 'WM_CLASS') or '')]
        return ids

    def find_window(self, title=None, wm_class=None, pid=None, role=None, mapped=None):
        """The first client window that matches, or None. `role` is the window's label (WM_WINDOW_ROLE);
        `mapped` True/False filters on the map state."""
        for w in self.search(title=title, wm_class=wm_class, pid=pid):
            if role is not None and self.prop(w, 'WM_WINDOW_ROLE') != role:
                continue
            if mapped is not None and self.is_mapped(w) != mapped:
                continue
            return w
        return None

    def window_by_label(self, pid, label, mapped=None):
        return self.find_window(pid=pid, role=label, mapped=mapped)

    # -- properties
    def prop(self, window, name):
        """The value of one property as text ('"x"' strings unquoted, lists as 'a, b'), or None."""
        out = self.run('xprop', '-id', str(window), name, check=False)
        m = re.match(r'^[^=:]*(?:\([^)]*\))?\s*[=:]\s*(.*)$', out.strip(), re.S)
        if not m or 'not found' in out or 'no such atom' in out:
            return None
        value = m.group(1).strip()
        if value.startswith('"') and value.endswith('"') and value.count('"') == 2:
            return value[1:-1]
        return value

    def net_wm_state(self, window):
        value = self.prop(window, '_NET_WM_STATE') or ''
        return set(s.strip() for s in value.split(',') if s.strip())

    def opacity(self, window):
        """_NET_WM_WINDOW_OPACITY as 0..1, or None when the property is absent. The property may sit on
        the client window or on the window manager's frame around it."""
        for w in (window, self.frame_of(window)):
            if w is None:
                continue
            value = self.prop(w, '_NET_WM_WINDOW_OPACITY')
            if value is not None:
                return int(value.split(',')[0]) / 0xFFFFFFFF
        return None

    def title(self, window):
        return self.prop(window, '_NET_WM_NAME') or self.prop(window, 'WM_NAME')

    def info(self, window):
        return self.run('xwininfo', '-id', str(window))

    def is_mapped(self, window):
        return 'Map State: IsViewable' in self.info(window)

    def geometry(self, window):
        """Absolute position and size of the window itself (not its frame)."""
        out = self.info(window)
        get = lambda key: int(re.search(key + r':\s*(-?\d+)', out).group(1))
        return Geometry(get('Absolute upper-left X'), get('Absolute upper-left Y'), get('Width'), get('Height'))

    def frame_of(self, window):
        """The top-level ancestor below the root (the window manager's frame), or None if unparented."""
        out = self.run('xwininfo', '-tree', '-id', str(window), check=False)
        root = re.search(r'Root window id: (0x[0-9a-f]+)', out)
        parent = re.search(r'Parent window id: (0x[0-9a-f]+)', out)
        if not root or not parent or parent.group(1) == root.group(1):
            return None
        current = int(parent.group(1), 16)
        while True:
            out = self.run('xwininfo', '-tree', '-id', str(current), check=False)
            parent = re.search(r'Parent window id: (0x[0-9a-f]+)', out)
            if not parent or parent.group(1) == root.group(1):
                return current
            current = int(parent.group(1), 16)

    def input_shape(self, window):
        """The input shape rectangles of the window as [(x, y, w, h)]; an empty list means all input
        passes through. None when the XShape extension is missing."""
        return _xshape_rectangles(self.display, window, kind=2)

    def bounding_shape(self, window):
        """The bounding shape rectangles of the window as [(x, y, w, h)]; an unshaped window gives its
        whole rectangle. None when the XShape extension is missing."""
        return _xshape_rectangles(self.display, window, kind=0)

    def active_window(self):
        out = self.run('xdotool', 'getactivewindow', check=False).strip()
        return int(out) if out.isdigit() else None

    def pointer(self):
        out = self.run('xdotool', 'getmouselocation', '--shell')
        vals = dict(line.split('=', 1) for line in out.split() if '=' in line)
        return int(vals['X']), int(vals['Y'])

    def key(self, *keys):
        """Presses and releases keys through XTEST, e.g. key('ctrl+2')."""
        self.run('xdotool', 'key', '--clearmodifiers', *keys)

    def move_pointer(self, x, y):
        """Moves the pointer as a mouse does, through XTEST, so the server reports raw motion."""
        _xtest_motion(self.display, x, y)

    def warp_pointer(self, x, y):
        """Moves the pointer as another program's XWarpPointer does (xdotool's absolute move): the
        server reports no raw motion for it."""
        self.run('xdotool', 'mousemove', str(x), str(y))

    def click(self, button=1):
        self.run('xdotool', 'click', str(button))

    def screenshot(self, path):
        self.run('import', '-window', 'root', path)

    def set_desktop(self, colour):
        """Paints the desktop one colour. hsetroot also publishes _XROOTPMAP_ID, which compositing
        managers paint the root from (xsetroot does not, so a compositor would show black)."""
        self.run('hsetroot', '-solid', colour)


class _XRectangle(ctypes.Structure):
    _fields_ = [('x', ctypes.c_short), ('y', ctypes.c_short), ('width', ctypes.c_ushort), ('height', ctypes.c_ushort)]


def load_xlib():
    """libX11 with the prototypes every user here needs; None when the library is missing."""
    path = ctypes.util.find_library('X11')
    if not path:
        return None
    X = ctypes.CDLL(path)
    X.XOpenDisplay.restype = ctypes.c_void_p
    X.XOpenDisplay.argtypes = [ctypes.c_char_p]
    X.XCloseDisplay.argtypes = [ctypes.c_void_p]
    X.XDefaultRootWindow.restype = ctypes.c_ulong
    X.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    X.XFree.argtypes = [ctypes.c_void_p]
    X.XFlush.argtypes = [ctypes.c_void_p]
    X.XInternAtom.restype = ctypes.c_ulong
    X.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    X.XGetSelectionOwner.restype = ctypes.c_ulong
    X.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    return X


def compositor_running(display, screen=0):
    """True when some client owns _NET_WM_CM_S<screen>, the way desktops announce a compositing manager."""
    X = load_xlib()
    dpy = X.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError('cannot open display %s' % display)
    try:
        atom = X.XInternAtom(dpy, ('_NET_WM_CM_S%d' % screen).encode(), 0)
        return X.XGetSelectionOwner(dpy, atom) != 0
    finally:
        X.XCloseDisplay(dpy)


def _xtest_motion(display, x, y):
    X = load_xlib()
    xtst = ctypes.util.find_library('Xtst')
    if not X or not xtst:
        raise RuntimeError('libX11 or libXtst is missing')
    T = ctypes.CDLL(xtst)
    T.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    X.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    dpy = X.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError('cannot open display %s' % display)
    try:
        # Screen -1: the screen the pointer is on.
        if not T.XTestFakeMotionEvent(dpy, -1, int(x), int(y), 0):
            raise RuntimeError('XTEST refused the motion to %d,%d' % (x, y))
        X.XSync(dpy, 0)
    finally:
        X.XCloseDisplay(dpy)


def _xshape_rectangles(display, window, kind):
    X = load_xlib()
    xext = ctypes.util.find_library('Xext')
    if not X or not xext:
        return None
    E = ctypes.CDLL(xext)
    E.XShapeQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
    E.XShapeGetRectangles.restype = ctypes.POINTER(_XRectangle)
    E.XShapeGetRectangles.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                      ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
    dpy = X.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError('cannot open display %s' % display)
    try:
        ev, er = ctypes.c_int(), ctypes.c_int()
        if not E.XShapeQueryExtension(dpy, ctypes.byref(ev), ctypes.byref(er)):
            return None
        count, ordering = ctypes.c_int(), ctypes.c_int()
        rects = E.XShapeGetRectangles(dpy, window, kind, ctypes.byref(count), ctypes.byref(ordering))
        out = [(rects[i].x, rects[i].y, rects[i].width, rects[i].height) for i in range(count.value)]
        if rects:
            X.XFree(rects)
        return out
    finally:
        X.XCloseDisplay(dpy)


# --------------------------------------------------------------------------------------------------
# Page driver: a developer script in every page that runs JavaScript sent from the test.

_DRIVER_JS = r"""
(function () {
  var bridge = window.__QUORVANE_BRIDGE__;
  if (!bridge) return;
  var base = %(base)s;
  var label = bridge.label;
  var events = [];
  bridge.subscribe(function (event, payload) { events.push([event, payload]); });
  var drv = { label: label, events: events, bridge: bridge };
  window.__QUORVANE_DRIVER__ = drv;
  function post(path, body) {
    return fetch(base + path, { method: 'POST', body: JSON.stringify(body) });
  }
  async function loop() {
    await post('/hello', { label: label, href: location.href });
    for (;;) {
      var job = null;
      try {
        var r = await fetch(base + '/next?label=' + encodeURIComponent(label));
        job = await r.json();
      } catch (err) {
        await new Promise(function (ok) { setTimeout(ok, 200); });
        continue;
      }
      if (!job) continue;
      (async function (job) {
        var reply;
        try {
          var fn = new Function('bridge', 'drv', 'return (async () => {\n' + job.code + '\n})();');
          var value = await fn(bridge, drv);
          reply = { id: job.id, ok: true, value: value === undefined ? null : value };
        } catch (err) {
          reply = { id: job.id, ok: false, error: typeof err === 'string' ? err : String(err && err.stack || err),
                    type: typeof err };
        }
        try { await post('/result', reply); } catch (err) { await post('/result', { id: job.id, ok: false, error: String(err) }); }
      })(job);
    }
  }
  loop();
})();
"""


class PageError(AssertionError):
    def __init__(self, error, type_):
        super().__init__(error)
        self.error = error
        self.type = type_


class PageDriver:
    """HTTP server the developer script polls for jobs; one job queue per window label."""

    def __init__(self):
        self._lock = threading.Condition()
        self._jobs = {}      # label -> [job]
        self._results = {}   # id -> reply
        self.hellos = []     # (label, href), one per page load
        self._next_id = 1
        driver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _send(self, code, body=b'null', ctype='application/json'):
                self.send_response(code)
                self.send_header('Content-Type', ctype)
                self.send_header('Access-Control-Allow-Origin', '*')
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_OPTIONS(self):
                self.send_response(204)
                self.send_header('Access-Control-Allow-Origin', '*')
                self.send_header('Access-Control-Allow-Methods', 'GET, POST')
                self.send_header('Access-Control-Allow-Headers', '*')
                self.end_headers()

            def do_GET(self):
                url = urllib.parse.urlparse(self.path)
                if url.path == '/next':
                    label = urllib.parse.parse_qs(url.query).get('label', [''])[0]
                    job = driver._take(label, 20.0)
                    try:
                        self._send(200, json.dumps(job).encode())
                    except OSError:
                        if job is not None:  # the page went away; the next load takes the job
                            driver._requeue(label, job)
                else:
                    self._send(200, b'<!doctype html><title>elsewhere</title>', 'text/html')

            def do_POST(self):
                length = int(self.headers.get('Content-Length') or 0)
                body = json.loads(self.rfile.read(length) or b'null')
                if self.path == '/hello':
                    with driver._lock:
                        driver.hellos.append((body['label'], body['href']))
                        driver._lock.notify_all()
                elif self.path == '/result':
                    with driver._lock:
                        driver._results[body['id']] = body
                        driver._lock.notify_all()
                self._send(200)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # pages that go away mid-request are expected

        self.server = Server(('127.0.0.1', 0), Handler)
        self.port = self.server.server_address[1]
        self.base = 'http://127.0.0.1:%d' % self.port
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def script(self):
        return _DRIVER_JS % {'base': json.dumps(self.base)}

    def _take(self, label, timeout):
        end = time.monotonic() + timeout
        with self._lock:
            while not self._jobs.get(label):
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._lock.wait(left)
            return self._jobs[label].pop(0)

    def _requeue(self, label, job):
        with self._lock:
            self._jobs.setdefault(label, []).insert(0, job)
            self._lock.notify_all()

    def submit(self, label, code):
        with self._lock:
            job_id = self._next_id
            self._next_id += 1
            self._jobs.setdefault(label, []).append({'id': job_id, 'code': code})
            self._lock.notify_all()
        return job_id

    def result(self, job_id, deadline):
        end = time.monotonic() + deadline
        with self._lock:
            while job_id not in self._results:
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError('page job %d gave no result within %.1fs' % (job_id, deadline))
                self._lock.wait(left)
            return self._results.pop(job_id)

    def wait_pages(self, labels, deadline=30.0):
        """Waits until every label has loaded (said hello) at least once; returns {label: href}."""
        def seen():
            with self._lock:
                return dict(self.hellos)
        try:
            return wait_until(lambda: seen() if all(l in seen() for l in labels) else None, deadline,
                              what='pages %s to load' % (labels,))
        except TimeoutError as e:
            raise TimeoutError('%s; loaded: %s' % (e, sorted(seen()))) from None

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Page:
    def __init__(self, driver, label):
        self.driver = driver
        self.label = label

    def eval(self, code, deadline=20.0):
        """Runs `code` as the body of an async function in the page; returns its JSON value or raises
        PageError(error, type) with what it threw or rejected with."""
        reply = self.driver.result(self.driver.submit(self.label, code), deadline)
        if reply['ok']:
            return reply['value']
        raise PageError(reply['error'], reply.get('type'))

    def invoke(self, cmd, args=None, deadline=20.0):
        return self.eval('return await bridge.invoke(%s, %s);' % (json.dumps(cmd), json.dumps(args or {})), deadline)

    def events(self):
        """Every event the bridge handed this page so far, as [event, payload] pairs."""
        return self.eval('return drv.events;')

    def listen(self, event):
        return self.invoke('plugin:event|listen', {'event': event})


# --------------------------------------------------------------------------------------------------


class Process:
    def __init__(self, popen, name, echo=False):
        self.popen = popen
        self.name = name
        self.pid = popen.pid
        self.stdout = Lines(popen.stdout, '[%s] ' % name if echo else None)
        self.stderr = Lines(popen.stderr, '[%s!] ' % name if echo else None)

    def wait_stderr(self, pattern, deadline=20.0, count=1):
        return self.stderr.wait(pattern, deadline, count)

    def wait_stdout(self, pattern, deadline=20.0, count=1):
        return self.stdout.wait(pattern, deadline, count)

    def running(self):
        return self.popen.poll() is None

    def wait_exit(self, deadline=20.0):
        try:
            return self.popen.wait(timeout=deadline)
        except subprocess.TimeoutExpired:
            raise TimeoutError('%s did not exit within %.1fs' % (self.name, deadline))

    def stop(self, sig=signal.SIGTERM, grace=5.0):
        if self.popen.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.popen.pid, sig)
            try:
                self.popen.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(self.popen.pid, signal.SIGKILL)
                self.popen.wait()
        else:
            # The group may still hold children (web processes) of an exited program.
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.killpg(self.popen.pid, signal.SIGKILL)


class App(Process):
    def __init__(self, popen, driver, echo=False):
        super().__init__(popen, 'quorvane', echo)
        self.driver = driver
        self.binary = self.cores = None

    def backtrace(self, frames=25):
        """Every thread's stack from the core a crash left, or why there is none."""
        found = [os.path.join(self.cores, n) for n in os.listdir(self.cores) if n.startswith('core')] \
            if self.cores and os.path.isdir(self.cores) else []
        if not found:
            return '    no core file (core_pattern: %s)' % open('/proc/sys/kernel/core_pattern').read().strip()
        if not shutil.which('gdb'):
            return '    core file %s; no gdb to read it' % found[0]
        res = subprocess.run(['gdb', '-batch', '-nx', '-ex', 'thread apply all bt %d' % frames, self.binary, found[0]],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        return '\n'.join('    ' + l for l in res.stdout.decode(errors='replace').splitlines()
                         if l.startswith(('#', 'Thread', 'Program terminated')))

    def page(self, label):
        if self.driver is None:
            raise RuntimeError('start the app with driver=True to drive its pages')
        return Page(self.driver, label)

    def wait_pages(self, labels=('login', 'permissions', 'island', 'chat'), deadline=30.0):
        return self.driver.wait_pages(list(labels), deadline)


# The kinds of desktop that tests looking at pixels run on: none, and a compositing manager.
COMPOSITORS = (None, 'picom')

_COMPOSITOR_ARGS = {
    # No fading and no shadows, so a pixel either shows a window or the desktop behind it.
    'picom': ['picom', '--backend', 'xrender', '--no-fading-openclose',
              '--config', '/dev/null'],
    'xcompmgr': ['xcompmgr', '-n'],
}


class Session:
    """One private X server (+ a window manager, openbox unless told otherwise, optionally a
    compositing manager), optionally the service, and the program with a private home. Everything is
    torn down on exit, in reverse order. `window_manager`: 'openbox', 'i3' or None."""

    def __init__(self, screen=(1280, 800), depth=24, window_manager='openbox', echo=None, compositor=None):
        self.screen = screen
        self.depth = depth
        self.window_manager = window_manager
        self.compositor_kind = compositor
        self.compositor = None
        self.echo = os.environ.get('QUORVANE_E2E_ECHO') == '1' if echo is None else echo
        self.tmp = tempfile.mkdtemp(prefix='quorvane-e2e-')
        self.home = os.path.join(self.tmp, 'home')
        self.data_home = os.path.join(self.home, '.local', 'share')
        self.config_home = os.path.join(self.home, '.config')
        self.cache_home = os.path.join(self.home, '.cache')
        self.runtime_dir = os.path.join(self.tmp, 'run')
        for d in (self.home, self.data_home, self.config_home, self.cache_home, self.runtime_dir):
            os.makedirs(d, mode=0o700, exist_ok=True)
        self._procs = []
        self._driver = None
        self.display = None
        self.x = None
        self.service = None
        # The program always gets a service address of this session (QUORVANE_DEV_SERVICE_URL):
        # until start_service, a port this session holds bound without listening, so the pages meet
        # a refused connection and never whatever else runs on the machine.
        self._no_service = socket.socket()
        self._no_service.bind(('127.0.0.1', 0))
        self.service_url = 'http://127.0.0.1:%d' % self._no_service.getsockname()[1]

    # -- context manager
    def __enter__(self):
        try:
            self.start_display()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, exc_type, *rest):
        if exc_type is not None and exc_type is not KeyboardInterrupt:
            # The report must never take the place of the failure it reports on.
            with contextlib.suppress(Exception):
                self.report()
        self.close()
        return False

    def report(self, tail=40):
        """On a failure: how each process of the session stands, and the end of what it wrote to
        standard error, since a test's own message rarely says why a window or a page went away."""
        for proc in self._procs:
            code = proc.popen.poll()
            state = 'running' if code is None else 'exited with %d' % code
            # The display and the window manager only matter when they went away.
            lines = proc.stderr.snapshot() if code is not None or proc.name in ('quorvane', 'service') else []
            print('--- %s (pid %d) %s; last %d of %d stderr lines:' % (proc.name, proc.pid, state,
                                                                      min(tail, len(lines)), len(lines)), flush=True)
            for line in lines[-tail:]:
                print('    ' + line, flush=True)
            if isinstance(proc, App) and code is not None and code < 0:
                print(proc.backtrace(), flush=True)

    def _spawn(self, args, env, name):
        popen = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, start_new_session=True)
        proc = Process(popen, name, self.echo)
        self._procs.append(proc)
        return proc

    @property
    def data_dir(self):
        """The program's data folder in this session's home."""
        return os.path.join(self.data_home, 'com.quorvane.desktop')

    # -- X
    def start_display(self):
        read_fd, write_fd = os.pipe()
        w, h = self.screen
        popen = subprocess.Popen(
            ['Xvfb', '-displayfd', str(write_fd), '-screen', '0', '%dx%dx%d' % (w, h, self.depth),
             '-nolisten', 'tcp', '-noreset', '+extension', 'Composite'],
            pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True)
        os.close(write_fd)
        self._xvfb = Process(popen, 'Xvfb', False)
        self._procs.append(self._xvfb)
        number = b''
        with os.fdopen(read_fd, 'rb') as r:
            while not number.endswith(b'\n'):
                chunk = r.read(1)
                if not chunk:
                    raise RuntimeError('Xvfb did not start: %s' % '\n'.join(self._xvfb.stderr.snapshot()))
                number += chunk
        self.display = ':%d' % int(number)
        self.x = XTools(self.display)
        if self.window_manager:
            name = self.window_manager
            self._wm = self._spawn(self._window_manager_args(name), self.base_env(), name)
            wait_until(lambda: self.x.prop(self._root(), '_NET_SUPPORTING_WM_CHECK'), 15, what=name)
        if self.compositor_kind:
            self.start_compositor(self.compositor_kind)
        return self.display

    def _window_manager_args(self, name):
        if name == 'openbox':
            return ['openbox', '--sm-disable']
        if name == 'i3':
            # No bar and no key bindings: only how it frames and places windows matters here.
            config = os.path.join(self.tmp, 'i3.config')
            with open(config, 'w') as f:
                f.write('# i3 config file (v4)\nfont pango:DejaVu Sans 8\n')
            return ['i3', '-c', config]
        raise ValueError('unknown window manager %r' % name)

    def start_compositor(self, kind='picom'):
        """Starts a compositing manager and waits until it owns _NET_WM_CM_S0."""
        self.compositor = self._spawn(list(_COMPOSITOR_ARGS[kind]), self.base_env(), kind)
        wait_until(lambda: compositor_running(self.display) or not self.compositor.running(), 15,
                   what='%s to own _NET_WM_CM_S0' % kind)
        if not self.compositor.running():
            raise RuntimeError('%s exited: %s' % (kind, '\n'.join(self.compositor.stderr.snapshot())))
        return self.compositor

    def stop_compositor(self):
        """Stops the compositing manager and waits until the selection is free again."""
        if self.compositor is not None:
            self.compositor.stop()
            self._procs.remove(self.compositor)
            self.compositor = None
        wait_until(lambda: not compositor_running(self.display), 15, what='_NET_WM_CM_S0 to be free')

    def _root(self):
        out = self.x.run('xwininfo', '-root')
        return int(re.search(r'Window id: (0x[0-9a-f]+)', out).group(1), 16)

    def base_env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(('XDG_', 'DBUS_', 'WAYLAND'))}
        env.update(DISPLAY=self.display, HOME=self.home, XDG_DATA_HOME=self.data_home,
                   XDG_CONFIG_HOME=self.config_home, XDG_CACHE_HOME=self.cache_home,
                   XDG_RUNTIME_DIR=self.runtime_dir, GDK_BACKEND='x11', NO_AT_BRIDGE='1',
                   # Without a session bus GLib would start one (and an accessibility bus) for every
                   # program, and those daemons leave the process group and outlive the test.
                   DBUS_SESSION_BUS_ADDRESS='disabled:', GSETTINGS_BACKEND='memory')
        return env

    # -- service
    def start_service(self, *extra, test=True):
        """Starts $QUORVANE_SERVICE_BIN on a free port it picks itself and waits until it listens;
        service_url is its address from then on. Start it before the program, which learns the
        address when it starts."""
        binary = os.environ.get('QUORVANE_SERVICE_BIN')
        if not binary:
            raise RuntimeError('QUORVANE_SERVICE_BIN is not set')
        if any(isinstance(p, App) and p.running() for p in self._procs):
            raise RuntimeError('start the service before the program: the pages take its address at start')
        args = [binary, '--port', '0'] + (['--test'] if test else []) + list(extra)
        self.service = self._spawn(args, self.base_env(), 'service')
        line = wait_until(lambda: self.service.stdout.matching(r'listening on http://') or not self.service.running(),
                          20, what='the service to listen')
        if not self.service.running():
            raise RuntimeError('service exited: %s' % '\n'.join(self.service.stderr.snapshot()))
        self.service_url = re.search(r'listening on (http://127\.0\.0\.1:\d+)', line[0]).group(1)
        return self.service

    # -- the program
    def start_app(self, *args, driver=False, env=None, wrapper=()):
        """`wrapper`: a command that starts the program (e.g. ['unshare', '--ipc']) and then becomes it."""
        binary = os.environ.get('QUORVANE_BIN')
        if not binary:
            raise RuntimeError('QUORVANE_BIN is not set')
        full_env = self.base_env()
        full_env['QUORVANE_DEV_SERVICE_URL'] = self.service_url
        if driver:
            # Each start gets a driver of its own: a page of an earlier program may still hold a
            # long poll on the old one and would swallow a job meant for the new pages.
            if self._driver is not None:
                self._driver.close()
            self._driver = PageDriver()
            script = os.path.join(self.tmp, 'driver.js')
            with open(script, 'w') as f:
                f.write(self._driver.script())
            full_env['QUORVANE_DEV_SCRIPT'] = script
        full_env.update(env or {})
        # A crash leaves its core in a folder of this start, for the failure report's backtrace.
        cores = tempfile.mkdtemp(prefix='cores-', dir=self.tmp)
        # The shell raises the core limit as far as it may and becomes the program (a preexec_fn is not
        # safe in this threaded process).
        allow_core = ['sh', '-c', 'ulimit -c "$(ulimit -H -c)" 2>/dev/null; exec "$@"', 'sh']
        popen = subprocess.Popen(allow_core + list(wrapper) + [binary] + list(args), env=full_env,
                                 stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                                 cwd=cores)
        app = App(popen, self._driver if driver else None, self.echo)
        app.binary, app.cores = binary, cores
        self._procs.append(app)
        return app

    def close(self):
        for proc in reversed(self._procs):
            with contextlib.suppress(Exception):
                proc.stop()
        self._procs = []
        if self._driver is not None:
            with contextlib.suppress(Exception):
                self._driver.close()
            self._driver = None
        self._no_service.close()
        if os.environ.get('QUORVANE_E2E_KEEP') != '1':
            shutil.rmtree(self.tmp, ignore_errors=True)


def main(tests):
    """Runs test functions in order, each with its own Session, and exits non-zero on any failure.
    Each test is `def test_x(session)`; a test may take no argument and build its own sessions."""
    import inspect
    import traceback
    only = sys.argv[1:]
    failed = []
    for fn in tests:
        if only and fn.__name__ not in only:
            continue
        start = time.monotonic()
        try:
            if inspect.signature(fn).parameters:
                with Session() as s:
                    fn(s)
            else:
                fn()
            print('PASS %s (%.1fs)' % (fn.__name__, time.monotonic() - start), flush=True)
        except Exception:
            failed.append(fn.__name__)
            print('FAIL %s (%.1fs)' % (fn.__name__, time.monotonic() - start), flush=True)
            traceback.print_exc()
    if failed:
        print('failed: %s' % ', '.join(failed), flush=True)
        sys.exit(1)
