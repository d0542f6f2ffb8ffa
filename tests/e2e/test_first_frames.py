"""Every frame a window shows, without and with a compositing manager: the login window from its first
frame, the island while it opens and closes, and the pages while they load again after their web
process is lost. Where a window has not drawn, the desktop shows, never black (a bare X server shows
a window's transparent pixels black); the stored light theme is the first one painted; and with a
compositing manager the closing island leaves no copies of its shrinking shell behind.

Frames are grabbed over and over in threads of their own, so each check sees what the screen showed
at every moment, not only where a wait ended."""

import time

from harness import Session, main, wait_until
from pixels import FrameWatch, Screen, luminance, near
from test_chat import sign_in
from test_rendering import each_compositor, save
from test_shell import kill_web_processes

DESKTOP = (0x3a, 0x6e, 0xa5)
BLACK = (0, 0, 0)
SCREEN = (2560, 1080)  # wide enough that the island window and the chat window do not overlap
LIGHT = "localStorage.setItem('quorvane-settings', JSON.stringify({state: {theme: 'light'}, version: 7}));"


class Watch(FrameWatch):
    """A frame watch that fails a test with the first wrong frame it kept."""

    def check(self, what):
        assert self.frames > 10, '%s: only %d frames watched' % (what, self.frames)
        if self.faults:
            save(self.first, 'wrong-' + '-'.join(what.replace(',', '').replace('(', '').replace(')', '').split()))
        assert not self.faults, '%s: %d of %d frames wrong, first: %s' % (what, len(self.faults), self.frames,
                                                                         self.faults[0][1])
        print('%s: %d frames, none wrong' % (what, self.frames), flush=True)


def black(frame):
    at = [(x - frame.x, y - frame.y) for y in range(frame.y, frame.y + frame.height, 3)
          for x in range(frame.x, frame.x + frame.width, 3) if near(frame.pixel(x, y), BLACK, 3)]
    return at and '%d black pixels in the box, at %s' % (len(at), at[:4])


def test_login_shows_the_desktop_then_its_light_card(compositor):
    """With the light theme stored, the login window shows the desktop until its page paints, then the
    light card: no black box before the page draws (on a bare X server), no dark card before the stored
    theme applies."""
    with Session(screen=SCREEN, compositor=compositor) as s:
        s.x.set_desktop('#%02x%02x%02x' % DESKTOP)
        app = s.start_app(driver=True)
        app.wait_pages(deadline=60)
        login = s.x.geometry(wait_until(lambda: s.x.window_by_label(app.pid, 'login', mapped=True), 20,
                                        what='the login window'))
        app.page('login').eval(LIGHT)
        app.page('login').eval("bridge.invoke('quit_app');")
        assert app.wait_exit() == 0
        box = (login.x, login.y, login.width, login.height)
        # The dark card covers most of the box; the light card's dark button and text a small part. A
        # black frame is not the card (see below).
        dark_card = lambda frame: frame.count(lambda c: luminance(c) < 40 and max(c) > 6, step=6) > \
            (login.width // 6) * (login.height // 6) // 3

        # A compositing manager may show a window being mapped black for a frame before its client
        # draws; a bare X server must never show one.
        def look(frame):
            return (compositor is None and black(frame)) or (dark_card(frame) and 'the dark card')
        with Watch(s.display, box, look) as watch:
            app = s.start_app(driver=True)
            app.wait_pages(deadline=60)
            screen = Screen(s.display)
            try:
                light = lambda: screen.grab(*box).count(lambda c: luminance(c) > 240, step=6) > \
                    (login.width // 6) * (login.height // 6) // 2
                wait_until(light, 20, what='the light card on screen')
            finally:
                screen.close()
        watch.check('login start (%s)' % (compositor or 'bare'))


def overlay(s):
    s.x.set_desktop('#%02x%02x%02x' % DESKTOP)
    s.start_service()
    app = s.start_app(driver=True)
    app.wait_pages(deadline=60)
    app.page('login').eval(LIGHT)
    sign_in(s, app)
    island = wait_until(lambda: s.x.window_by_label(app.pid, 'island', mapped=True), 30, what='the island')
    wait_until(lambda: s.x.window_by_label(app.pid, 'chat', mapped=True), 30, what='the chat window')
    page = app.page('island')
    wait_until(lambda: page.eval("return document.documentElement.classList.contains('light');"), 10,
               what='the island light')
    return app, island, page


def pill_on_screen(s, win):
    """Waits for the pill on screen: drawn, not the desktop, beside its middle."""
    screen = Screen(s.display)
    try:
        x, y = win.x + win.width // 2 - 150, win.y + 29
        wait_until(lambda: not near(screen.grab(x, y, 1, 1).pixel(x, y), DESKTOP, 12), 5, what='the pill on screen')
    finally:
        screen.close()


# Records the bottom of the island's shell at every frame the page draws, in wall-clock milliseconds.
SHELL_LOG = '''
window.__shell = [];
const step = () => {
  const r = document.querySelector('.island-shell').getBoundingClientRect();
  window.__shell.push([performance.timeOrigin + performance.now(), r.bottom]);
  if (window.__shell.length < 2000) requestAnimationFrame(step);
};
requestAnimationFrame(step);
'''
# The shell's shadow reaches this far below it; a light pixel further down is an old frame's.
SHADOW = 40
# How long a pixel of an old frame may stay, and the frame or two the screen shows the page's frame late.
STALE = 0.04
LATE = 0.035


def test_island_opens_and_closes_without_black_or_copies(compositor):
    """Hovering the pill opens the panel and leaving it closes it. Without a compositing manager no
    frame shows black in the island's area, opening or closing; with one, no frame shows the closing
    shell's old frames below where the page drew it 40 ms before."""
    with Session(screen=SCREEN, compositor=compositor) as s:
        app, island, page = overlay(s)
        win = s.x.geometry(island)
        centre = win.x + win.width // 2
        box = (centre - 240, win.y, 480, 480)
        opened = '''
            const shell = getComputedStyle(document.querySelector('.island-shell'));
            return shell.width === '460px'
                && getComputedStyle(document.querySelector('.island-panel-layer')).opacity === '1';'''
        closed = '''
            const shell = document.querySelector('.island-shell');
            return shell.dataset.expanded === 'false' && getComputedStyle(shell).height === '38px';'''
        band = (centre - 150, win.y, 300, 480)
        lowest = []  # (when, the lowest row of the band with a light pixel, or -1)

        def look(frame):
            if compositor is None:
                return black(frame)
            rows = [y for y in range(frame.y + frame.height - 1, frame.y - 1, -3)
                    if any(luminance(frame.pixel(x, y)) > 200 for x in range(frame.x, frame.x + frame.width, 3))]
            lowest.append((time.time(), (rows[0] - win.y) if rows else -1))
            return None
        for round_ in range(3):
            with Watch(s.display, box if compositor is None else band, look) as watch:
                s.x.move_pointer(centre, win.y + 29)
                wait_until(lambda: page.eval(opened), 10, what='the panel to open')
                page.eval(SHELL_LOG)
                lowest.clear()
                s.x.move_pointer(5, SCREEN[1] - 5)
                wait_until(lambda: page.eval(closed), 10, what='the panel to close')
                pill_on_screen(s, win)
            watch.check('island round %d (%s)' % (round_ + 1, compositor or 'bare'))
            if compositor is None:
                continue
            drawn = page.eval('return window.__shell;')
            late = []
            for when, row in list(lowest):
                t = when * 1000 - (STALE + LATE) * 1000
                before = [bottom for (at, bottom) in drawn if at <= t]
                if not before:
                    continue
                # The lowest the shell was drawn from then on: what the screen may still show.
                limit = max([before[-1]] + [bottom for (at, bottom) in drawn if t < at <= when * 1000]) + SHADOW
                if row > limit:
                    late.append((round((when - lowest[0][0]) * 1000), round(limit), row))
            assert not late, 'old frames of the shell outlive it by more than %d ms (ms, drawn to, seen to): %s' % (
                STALE * 1000, late[:5])
            print('round %d: %d frames of the closing shell, none with old copies' % (round_ + 1, len(lowest)),
                  flush=True)


BUSY_AS_SHOWN = """
document.addEventListener('visibilitychange', () => {
  const until = performance.now() + 200;
  while (performance.now() < until);
}, {once: true});
return true;"""


def test_island_shown_again_shows_no_old_panel(compositor):
    """The overlay hidden with Ctrl+1 while the island's panel is open, the pointer gone, then shown
    again: the island comes back as its pill, never with the panel it had when it was hidden. The
    pages' web process is kept busy as the island shows, as a loaded machine keeps it: the sizes the
    view takes as it shows then reach the engine late."""
    with Session(screen=SCREEN, compositor=compositor) as s:
        app, island, page = overlay(s)
        win = s.x.geometry(island)
        centre = win.x + win.width // 2
        opened = "return getComputedStyle(document.querySelector('.island-panel-layer')).opacity === '1';"
        # Below the pill and its shadow, across the panel: the desktop unless the panel shows.
        below = (centre - 200, win.y + 120, 400, 160)
        panel = lambda frame: frame.count(lambda c: not near(c, DESKTOP, 24), step=5) > 100 and 'the old panel'
        for round_ in range(4):
            s.x.move_pointer(centre, win.y + 29)
            wait_until(lambda: page.eval(opened), 10, what='the panel to open')
            s.x.key('ctrl+1')
            wait_until(lambda: not s.x.window_by_label(app.pid, 'island', mapped=True), 10, what='the island hidden')
            s.x.move_pointer(5, SCREEN[1] - 5)
            page.eval(BUSY_AS_SHOWN)
            with Watch(s.display, below, panel) as watch:
                s.x.key('ctrl+1')
                wait_until(lambda: s.x.window_by_label(app.pid, 'island', mapped=True), 10, what='the island shown')
                pill_on_screen(s, win)
                # An old panel shows over the pill's place too: the watch goes on while the page paints.
                page.eval('for (let i = 0; i < 20; i++) await new Promise((r) => requestAnimationFrame(r)); return 1;')
            watch.check('island shown again, round %d (%s)' % (round_ + 1, compositor or 'bare'))


def test_pages_loaded_again_show_no_black(compositor):
    """The pages' web process is lost with the overlay shown: while they load again, the chat window
    and the island show the desktop or their pages, never black."""
    with Session(screen=SCREEN, compositor=compositor) as s:
        app, island, page = overlay(s)
        chat = s.x.geometry(wait_until(lambda: s.x.window_by_label(app.pid, 'chat', mapped=True), 30))
        win = s.x.geometry(island)
        loads = lambda label: len([h for h in app.driver.hellos if h[0] == label])
        with Watch(s.display, (chat.x, chat.y, chat.width, chat.height), black) as chat_watch, \
                Watch(s.display, (win.x + win.width // 2 - 240, win.y, 480, 100), black) as island_watch:
            assert kill_web_processes(app) >= 1
            for label in ('chat', 'island'):
                wait_until(lambda: loads(label) == 2, 30, what='the %s page loaded again' % label)
            screen = Screen(s.display)
            try:
                # Both drawn again: the chat card's middle and the pill's are not the desktop.
                for x, y in ((chat.x + chat.width // 2, chat.y + chat.height - 20), (win.x + win.width // 2 - 150, win.y + 29)):
                    wait_until(lambda: not near(screen.grab(x, y, 1, 1).pixel(x, y), DESKTOP, 12), 20,
                               what='the page drawn again at %d,%d' % (x, y))
            finally:
                screen.close()
        kind = compositor or 'bare'
        chat_watch.check('chat window while its page loads again (%s)' % kind)
        island_watch.check('island while its page loads again (%s)' % kind)


if __name__ == '__main__':
    main([each_compositor(t) for t in (test_login_shows_the_desktop_then_its_light_card,
                                       test_island_opens_and_closes_without_black_or_copies,
                                       test_island_shown_again_shows_no_old_panel,
                                       test_pages_loaded_again_show_no_black)])
