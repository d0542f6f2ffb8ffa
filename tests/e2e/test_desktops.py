"""The program on the two kinds of X desktop, with and without a compositing manager, and under a
tiling window manager: its windows lie where it places them, its screenshots show the desktop where
its windows lie, the transparent parts of its windows show the desktop and not black, and the
windows' shapes follow a compositing manager that starts or stops while it runs."""

import ctypes
import ctypes.util
import os
import shutil

from harness import COMPOSITORS, Session, load_xlib, main, wait_until
from test_capture import close, decode, pixel

DESKTOP = (0x3a, 0x7d, 0x44)
SHOTS = os.environ.get('QUORVANE_E2E_SHOTS')


def desktop_hex():
    return '#%02x%02x%02x' % DESKTOP


def root_shot(s, name):
    path = os.path.join(SHOTS or s.tmp, '%s.png' % name)
    s.x.screenshot(path)
    return decode(path)


def shows_desktop(image, x, y, tolerance=14):
    return close(pixel(image, x, y), DESKTOP, tolerance)


def inner_points(g, step=17, margin=12):
    return [(x, y) for y in range(g.y + margin, g.y + g.height - margin, step)
            for x in range(g.x + margin, g.x + g.width - margin, step)]


def card_corners(g, inset=6):
    """The outermost pixel at each corner of a card inset in its window: outside its rounded corner."""
    return [(g.x + inset, g.y + inset), (g.x + g.width - inset - 1, g.y + inset),
            (g.x + inset, g.y + g.height - inset - 1), (g.x + g.width - inset - 1, g.y + g.height - inset - 1)]


def not_black(rgb):
    # The cards are dark (about (10, 17, 30)); a window that has not drawn is exactly black.
    return max(rgb) > 6


def corner_ok(kind, rgb):
    """Outside a card's rounded corner: the desktop itself where the window is cut to its card; with
    a compositing manager the desktop, perhaps under the card's shadow, but never a dark box."""
    return close(rgb, DESKTOP, 14) if kind is None else max(rgb) > 48


def mapped_window(s, app, label):
    return wait_until(lambda: s.x.window_by_label(app.pid, label, mapped=True), 20, what='%s mapped' % label)


def drawn_over(s, points, name):
    """Waits until the page is painted at most of `points`: neither the desktop nor the black of a
    window that has not drawn yet."""
    def painted(rgb):
        return not_black(rgb) and not close(rgb, DESKTOP, 14)

    def drawn():
        image = root_shot(s, name)
        return sum(1 for p in points if painted(pixel(image, *p))) > len(points) // 2 and image
    return wait_until(drawn, 20, what='the window drawn (%s)' % name)


# Each row: the window manager and the compositing manager (None: none runs).
DESKTOPS = [('openbox', kind) for kind in COMPOSITORS] + [('i3', None)]


def check_desktop(window_manager, kind):
    with Session(window_manager=window_manager, compositor=kind) as s:
        s.x.set_desktop(desktop_hex())
        name = '%s-%s' % (window_manager, kind or 'bare')
        app = s.start_app(driver=True)
        app.wait_pages(deadline=60)

        # The login card: what lies outside its rounded corners is the desktop, never a dark box.
        login = s.x.geometry(mapped_window(s, app, 'login'))
        image = drawn_over(s, inner_points(login, margin=30), name + '-login')
        for x, y in card_corners(login):
            assert corner_ok(kind, pixel(image, x, y)), ('login corner', x, y, pixel(image, x, y))

        app.page('login').invoke('advance_after_auth')
        chat = s.x.geometry(mapped_window(s, app, 'chat'))
        island = s.x.geometry(mapped_window(s, app, 'island'))
        drawn_over(s, inner_points(chat, margin=30), name + '-overlay')
        # Placed where it belongs by now.
        chat = s.x.geometry(mapped_window(s, app, 'chat'))
        island = s.x.geometry(mapped_window(s, app, 'island'))
        image = drawn_over(s, inner_points(chat, margin=30), name + '-overlay')
        # The island at the top centre, the chat window in the top right corner, their own top-left
        # corners where the program put them (no window manager here reserves part of the screen).
        assert (island.x, island.y) == ((s.screen[0] - island.width) // 2, 10), island
        assert (chat.x + chat.width, chat.y) == (s.screen[0] - 16, 48), chat
        # The island's pill overlaps the chat window's top-left corner at the default places.
        pill_box = (island.x + island.width // 2 - 200, island.y, island.x + island.width // 2 + 200, island.y + 60)
        for x, y in card_corners(chat):
            if pill_box[0] <= x < pill_box[2] and pill_box[1] <= y < pill_box[3]:
                continue
            assert corner_ok(kind, pixel(image, x, y)), ('chat corner', x, y, pixel(image, x, y))
        # The island's window is 720 x 610 but draws only its pill at the top: below the pill, away
        # from the chat window, the desktop shows.
        undrawn = [(x, y) for (x, y) in inner_points(island, step=23) if y > island.y + 70
                   and not (chat.x - 40 <= x < chat.x + chat.width + 40 and y < chat.y + chat.height + 40)]
        assert len(undrawn) > 50, (island, chat)
        dark = [(x, y, pixel(image, x, y)) for (x, y) in undrawn if not shows_desktop(image, x, y)]
        assert not dark, dark[:5]
        pill = (island.x + island.width // 2, island.y + 29)
        wait_until(lambda: not shows_desktop(root_shot(s, name + '-pill'), *pill), 20, what='the pill drawn')

        # The program's own screenshot shows the desktop where its windows lie.
        info = app.page('chat').invoke('take_screenshot', deadline=30)
        if SHOTS:
            shutil.copy(info['filePath'], os.path.join(SHOTS, name + '-capture.jpg'))
        shot = decode(info['filePath'])
        assert shot[:2] == tuple(s.screen), shot[:2]
        covered = inner_points(chat, margin=8) + [pill] + inner_points(island, step=29, margin=4)
        wrong = [(x, y, pixel(shot, x, y)) for (x, y) in covered if not shows_desktop(shot, x, y)]
        assert not wrong, wrong[:5]
        # ... and the windows stay on the screen meanwhile.
        image = root_shot(s, name + '-after')
        assert sum(1 for p in inner_points(chat, margin=30) if not shows_desktop(image, *p)) > 10

        # Each queued screenshot changes the island's pill too, whose shadow falls across the strip's
        # rows: stale pixels there would show as a shadow drawn twice.
        for count in (1, 2):
            check_queued_strip(s, app, kind, name, pill_box, count)
        check_open_island_top(s, app, island, name)


STRIP_LAYOUT = '''
const strip = document.getElementById('screenshot-strip');
const items = strip ? [...strip.querySelectorAll('.screenshot-item')] : [];
const box = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
const settled = items.length > 0 && items.every((el) => getComputedStyle(el).opacity === '1');
return settled && { strip: box(strip), items: items.map(box), card: box(document.querySelector('.chat-panel')),
                    height: window.innerHeight };
'''


def check_queued_strip(s, app, kind, name, pill_box, count):
    """The thumbnails of `count` queued screenshots stand above the chat window's card, and in the
    strip's rows, beside and around them, the desktop shows: the window is transparent there, and where
    no compositing manager runs, cut away."""
    s.x.move_pointer(s.screen[0] - 5, s.screen[1] - 5)
    s.x.key('ctrl+2')
    page = app.page('chat')
    chat_win = mapped_window(s, app, 'chat')

    def laid_out():
        layout = page.eval(STRIP_LAYOUT)
        # The window has grown to the height the page asked for with the strip.
        return (layout and len(layout['items']) == count and s.x.geometry(chat_win).height == layout['height']
                and layout)
    layout = wait_until(laid_out, 20, what='the strip shown in a window grown to hold it')
    chat = s.x.geometry(chat_win)
    left, top, right, bottom = (round(v) for v in layout['strip'])
    assert top == 0 and bottom + 6 == round(layout['card'][1]), layout
    thumbs = [(chat.x + l - 2, chat.y + t - 2, chat.x + r + 2, chat.y + b + 2) for (l, t, r, b) in layout['items']]
    rows = [chat.y + y for y in (top + 1, (top + bottom) // 2, bottom - 2)]
    across = [(chat.x + x, y) for y in rows for x in list(range(0, chat.width, 5)) + [chat.width - 1]
              if not any(t[0] <= chat.x + x < t[2] and t[1] <= y < t[3] for t in thumbs)]
    near_pill = lambda x, y: pill_box[0] <= x < pill_box[2] and pill_box[1] <= y < pill_box[3]

    def faults():
        image = root_shot(s, name + '-strip')
        return [(x, y, pixel(image, x, y)) for (x, y) in across
                if not near_pill(x, y) and not shows_desktop(image, x, y)]
    # The page repaints the strip's row shortly after the window grows: allow it that frame.
    try:
        wait_until(lambda: not faults(), 5, what='the strip drawn')
    except AssertionError:
        bad = faults()
        assert not bad, (len(bad), bad[:5])


def check_open_island_top(s, app, island, name):
    """The open island's panel is flush with its window's top edge: whatever lies beside the panel
    on the window's top row continues the row above the window, with no line where a shadow is cut.
    On a white desktop, where a shadow shows most."""
    s.x.set_desktop('#ffffff')
    page = app.page('island')
    s.x.move_pointer(island.x + island.width // 2, island.y + 29)
    wait_until(lambda: page.eval('''
        const shell = document.querySelector('.island-shell');
        return shell.dataset.expanded === 'true' && getComputedStyle(shell).width === '460px'
            && getComputedStyle(shell).transform === 'matrix(1, 0, 0, 1, -230, 0)'
            && getComputedStyle(document.querySelector('.island-panel-layer')).opacity === '1';'''),
               10, what='the island panel open')
    left = island.x + (island.width - 460) // 2
    columns = list(range(left - 40, left - 1)) + list(range(left + 461, left + 500))
    panel = [(left + x, island.y + y) for x in range(30, 430, 40) for y in (100, 200)]
    assert island.y > 0, island

    def drawn():
        # The desktop white again above the window, and the panel (dark) drawn in one frame with its
        # shadow.
        image = root_shot(s, name + '-island-open')
        return (all(min(pixel(image, x, island.y - 1)) > 240 for x in (columns[0], columns[-1]))
                and sum(1 for p in panel if max(pixel(image, *p)) < 90) > len(panel) * 3 // 4 and image)
    image = wait_until(drawn, 20, what='the open panel drawn over a white desktop')
    steps = [(x, pixel(image, x, island.y - 1), pixel(image, x, island.y)) for x in columns]
    steps = [c for c in steps if max(abs(a - b) for a, b in zip(c[1], c[2])) > 1]
    assert not steps, (len(steps), steps[:5])
    s.x.move_pointer(s.screen[0] - 5, s.screen[1] - 5)
    s.x.set_desktop(desktop_hex())


def test_screenshots_and_transparency_on_both_desktops():
    for window_manager, kind in DESKTOPS:
        check_desktop(window_manager, kind)


def test_shapes_follow_a_compositor_starting_and_stopping():
    with Session() as s:
        s.x.set_desktop(desktop_hex())
        app = s.start_app(driver=True)
        app.wait_pages(deadline=60)
        app.page('login').invoke('advance_after_auth')
        chat_win = mapped_window(s, app, 'chat')
        island_win = mapped_window(s, app, 'island')

        def whole(window):
            # The chat window may still take the height its page asks for: compare with its size now.
            g = s.x.geometry(window)
            return [(0, 0, g.width, g.height)]

        def cut(window):
            shape = s.x.bounding_shape(window)
            return shape and shape != whole(window) and shape
        # Bare: the island is cut to its pill, the chat window to its card. The shape follows the pill
        # frame by frame while it takes its width: the pill's shape is the one once that has ended.
        island = app.page('island')
        wait_until(lambda: island.eval("return document.querySelector('.island-shell').getAnimations().length === 0"),
                   5, what='the pill at its width')
        pill = wait_until(lambda: cut(island_win), 5, what='the island cut to its pill')
        assert max(y + h for (_, y, _, h) in pill) <= 48 + 1, pill
        wait_until(lambda: cut(chat_win), 5, what='the chat window cut to its card')

        for round_ in range(2):
            s.start_compositor('picom')
            wait_until(lambda: s.x.bounding_shape(island_win) == whole(island_win), 1.0, what='the island whole')
            wait_until(lambda: s.x.bounding_shape(chat_win) == whole(chat_win), 1.0, what='the chat window whole')
            s.stop_compositor()
            wait_until(lambda: cut(island_win) == pill, 1.0, what='the island cut again')
            wait_until(lambda: cut(chat_win), 1.0, what='the chat window cut again')


class Framer:
    """A window manager's frame of our own, on a connection of its own: a window exactly the size of a
    program window, which it holds at (0, 0) and never re-shapes, as some reparenting window managers
    do not. Tells whether the frame has a shape of its own."""

    def __init__(self, display):
        X = self.X = load_xlib()
        self.E = E = ctypes.CDLL(ctypes.util.find_library('Xext'))
        X.XCreateSimpleWindow.restype = ctypes.c_ulong
        X.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
            [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
        X.XReparentWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int]
        X.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        X.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        # Bool *bounding_shaped, int *x, int *y, unsigned *w, unsigned *h, then the same for the clip shape.
        E.XShapeQueryExtents.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + 2 * (
            [ctypes.POINTER(ctypes.c_int)] * 3 + [ctypes.POINTER(ctypes.c_uint)] * 2)
        self.dpy = X.XOpenDisplay(display.encode())
        self.root = X.XDefaultRootWindow(self.dpy)

    def wrap(self, window, g):
        frame = self.X.XCreateSimpleWindow(self.dpy, self.root, g.x, g.y, g.width, g.height, 0, 0, 0)
        self.X.XReparentWindow(self.dpy, window, frame, 0, 0)
        self.X.XMapWindow(self.dpy, frame)
        self.X.XSync(self.dpy, 0)
        return frame

    def shaped(self, frame):
        out = 2 * [ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_uint(), ctypes.c_uint()]
        out = [type(v)() for v in out]
        self.E.XShapeQueryExtents(self.dpy, frame, *[ctypes.byref(v) for v in out])
        return bool(out[0].value)

    def close(self):
        self.X.XCloseDisplay(self.dpy)


def test_a_frame_that_wraps_a_window_loses_its_shape_with_the_window():
    """A frame that wraps a window exactly is cut with the window on a bare X server; when a
    compositing manager starts and the window is whole again, the frame has no shape of its own
    either, so it never clips the window once that grows."""
    with Session(window_manager=None) as s:
        s.x.set_desktop(desktop_hex())
        app = s.start_app(driver=True)
        app.wait_pages(deadline=60)
        login = mapped_window(s, app, 'login')
        framer = Framer(s.display)
        try:
            frame = framer.wrap(login, s.x.geometry(login))
            whole = lambda: s.x.bounding_shape(login) == [(0, 0, s.x.geometry(login).width,
                                                           s.x.geometry(login).height)]
            for round_ in range(2):
                s.start_compositor('picom')
                wait_until(whole, 5, what='the window whole')
                wait_until(lambda: not framer.shaped(frame), 5, what='the frame without a shape of its own')
                s.stop_compositor()
                wait_until(lambda: framer.shaped(frame), 5, what='the frame cut with the window')
        finally:
            framer.close()


if __name__ == '__main__':
    main([test_screenshots_and_transparency_on_both_desktops,
          test_shapes_follow_a_compositor_starting_and_stopping,
          test_a_frame_that_wraps_a_window_loses_its_shape_with_the_window])
