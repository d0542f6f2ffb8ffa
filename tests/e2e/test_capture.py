"""Screenshots through the real program: a known pattern on a 2560 x 1440 screen comes back as a
1920 x 1080 JPEG with the pattern's colours, also where the program's own windows cover it, with and
without a compositing manager, also where the X server cannot attach the program's shared memory; the
files are read back and deleted through the commands, and nothing outside the screenshots folder is
served."""

import base64
import ctypes
import ctypes.util
import os
import re
import subprocess

from harness import COMPOSITORS, PageError, Session, main, wait_until

SCREEN = (2560, 1440)
CELL = (640, 360)
SCALE = 1920 / 2560


def cell_colour(col, row):
    # Saturated and distinct, unlike anything the pages draw.
    return (40 + col * 60, 220 - row * 60, 230 if (col + row) % 2 else 30)


def colour_at(x, y):
    return cell_colour(x // CELL[0], y // CELL[1])


def draw_pattern(display):
    """A 4 x 4 grid of colours as the root window's background, drawn by the server itself."""
    X = ctypes.CDLL(ctypes.util.find_library('X11'))
    X.XOpenDisplay.restype = ctypes.c_void_p
    X.XOpenDisplay.argtypes = [ctypes.c_char_p]
    X.XDefaultRootWindow.restype = ctypes.c_ulong
    X.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    X.XCreatePixmap.restype = ctypes.c_ulong
    X.XCreatePixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]
    X.XCreateGC.restype = ctypes.c_void_p
    X.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
    X.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
    X.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                 ctypes.c_uint, ctypes.c_uint]
    X.XSetWindowBackgroundPixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    X.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    X.XFreePixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    X.XFreeGC.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    X.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    X.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = X.XOpenDisplay(display.encode())
    assert d, 'cannot open %s' % display
    root = X.XDefaultRootWindow(d)
    pm = X.XCreatePixmap(d, root, SCREEN[0], SCREEN[1], 24)
    gc = X.XCreateGC(d, pm, 0, None)
    for row in range(4):
        for col in range(4):
            r, g, b = cell_colour(col, row)
            X.XSetForeground(d, gc, (r << 16) | (g << 8) | b)
            X.XFillRectangle(d, pm, gc, col * CELL[0], row * CELL[1], CELL[0], CELL[1])
    X.XSetWindowBackgroundPixmap(d, root, pm)
    X.XClearWindow(d, root)
    X.XFreeGC(d, gc)
    # Published as the desktop picture, which compositing managers paint the root from; the pixmap
    # outlives this connection as a desktop-setting tool's does.
    X.XInternAtom.restype = ctypes.c_ulong
    X.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    X.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                  ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    X.XSetCloseDownMode.argtypes = [ctypes.c_void_p, ctypes.c_int]
    pixmap_atom = 20  # XA_PIXMAP
    value = ctypes.c_ulong(pm)
    X.XChangeProperty(d, root, X.XInternAtom(d, b'_XROOTPMAP_ID', 0), pixmap_atom, 32, 0, ctypes.byref(value), 1)
    X.XSetCloseDownMode(d, 1)  # RetainPermanent
    X.XSync(d, 0)
    X.XCloseDisplay(d)


def decode(path):
    """(width, height, rgb bytes) of an image, through djpeg or ImageMagick for PNG."""
    if path.endswith('.jpg'):
        ppm = subprocess.run(['djpeg', '-pnm', path], check=True, capture_output=True).stdout
    else:
        ppm = subprocess.run(['convert', path, 'ppm:-'], check=True, capture_output=True).stdout
    m = re.match(rb'P6\s+(\d+)\s+(\d+)\s+255\s', ppm)
    assert m, ppm[:20]
    return int(m.group(1)), int(m.group(2)), ppm[m.end():]


def pixel(image, x, y):
    w, _, rgb = image
    i = (y * w + x) * 3
    return tuple(rgb[i:i + 3])


def close(a, b, tolerance=14):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def inner_points(g, margin=14):
    """Points inside a window's rectangle that lie well inside one pattern cell."""
    points = []
    for y in range(g.y + margin, g.y + g.height - margin, 23):
        for x in range(g.x + margin, g.x + g.width - margin, 37):
            if x % CELL[0] in range(margin, CELL[0] - margin) and y % CELL[1] in range(margin, CELL[1] - margin):
                points.append((x, y))
    return points


def enter_overlay(session, app):
    app.wait_pages()
    app.page('login').invoke('advance_after_auth')
    chat = wait_until(lambda: session.x.window_by_label(app.pid, 'chat', mapped=True), 20, what='chat mapped')
    wait_until(lambda: not session.x.window_by_label(app.pid, 'login', mapped=True), 20, what='login unmapped')
    return chat


def test_pattern_comes_back_fitted_and_the_chat_window_is_left_out():
    for kind in COMPOSITORS:
        with Session(screen=SCREEN, compositor=kind) as session:
            pattern_and_chat_window(session)


def ipc_namespace_refused():
    """Why the program cannot be started in an IPC namespace of its own here; None when it can."""
    try:
        done = subprocess.run(['unshare', '--ipc', 'true'], capture_output=True, text=True)
    except OSError as err:
        return str(err)
    return None if done.returncode == 0 else done.stderr.strip() or 'unshare exited %d' % done.returncode


def test_where_the_server_cannot_attach_our_shared_memory():
    # In an IPC namespace of its own the program's shared memory is out of the X server's reach, as
    # over ssh or from a container that shares only the X socket: the capture reads the plain way.
    why = ipc_namespace_refused()
    if why:
        print('SKIP test_where_the_server_cannot_attach_our_shared_memory: unshare --ipc refused: %s' % why)
        return
    for kind in COMPOSITORS:
        with Session(screen=SCREEN, compositor=kind) as session:
            pattern_and_chat_window(session, wrapper=['unshare', '--ipc'])


def pattern_and_chat_window(session, wrapper=()):
    draw_pattern(session.display)
    app = session.start_app(driver=True, wrapper=wrapper)
    chat = enter_overlay(session, app)
    # Move the chat window onto the middle of the screen, over four cells.
    session.x.run('xdotool', 'windowmove', str(chat), '1100', '500')
    g = wait_until(lambda: (lambda g: g if (g.x, g.y) != (0, 0) and abs(g.x - 1100) < 40 else None)(
        session.x.geometry(chat)), 10, what='chat moved')
    points = inner_points(g)
    assert len(points) > 20, g

    # Another program's view of the screen shows the chat window over the pattern.
    shot = os.path.join(session.tmp, 'root.png')
    def chat_drawn():
        session.x.screenshot(shot)
        seen = decode(shot)
        return sum(1 for (x, y) in points if not close(pixel(seen, x, y), colour_at(x, y))) > len(points) // 2
    wait_until(chat_drawn, 20, what='the chat window drawn over the pattern')

    info = app.page('chat').invoke('take_screenshot', deadline=30)
    assert list(info) == ['id', 'width', 'height', 'thumbBase64', 'thumbMime', 'filePath'], info.keys()
    assert (info['width'], info['height']) == (1920, 1080), info
    assert info['thumbMime'] == 'image/jpeg'
    assert re.fullmatch(r'\d+_[0-9a-f]+', info['id']), info['id']
    folder = os.path.join(session.data_dir, 'screenshots')
    assert info['filePath'] == os.path.join(folder, 'screenshot_%s.jpg' % info['id']), info['filePath']
    app.wait_stderr(r'^Quorvane: screenshot 1920\u00d71080 in \d+ms \(file \d+ KB, thumb \d+ KB\)$')

    image = decode(info['filePath'])
    assert image[:2] == (1920, 1080)
    for row in range(4):
        for col in range(4):
            x, y = col * CELL[0] + CELL[0] // 2, row * CELL[1] + CELL[1] // 2
            got = pixel(image, int(x * SCALE), int(y * SCALE))
            assert close(got, cell_colour(col, row)), (col, row, got)
    # Where the chat window lies the pattern shows, as if the window were not there.
    wrong = [(x, y, pixel(image, int(x * SCALE), int(y * SCALE))) for (x, y) in points
             if not close(pixel(image, int(x * SCALE), int(y * SCALE)), colour_at(x, y))]
    assert not wrong, wrong[:5]

    thumb_path = os.path.join(session.tmp, 'thumb.jpg')
    with open(thumb_path, 'wb') as f:
        f.write(base64.b64decode(info['thumbBase64'], validate=True))
    assert decode(thumb_path)[:2] == (220, 124)

    # The chat window is still on the screen after the capture.
    session.x.screenshot(shot)
    seen = decode(shot)
    assert sum(1 for (x, y) in points if not close(pixel(seen, x, y), colour_at(x, y))) > len(points) // 2


def test_files_are_read_back_deleted_and_nothing_else_is_served(session):
    app = session.start_app(driver=True)
    enter_overlay(session, app)
    chat = app.page('chat')
    # Two captures at once never share a file.
    first, second = chat.eval("""
        return await Promise.all([bridge.invoke('take_screenshot', {}), bridge.invoke('take_screenshot', {})]);
    """, deadline=30)
    assert first['filePath'] != second['filePath']
    for info in (first, second):
        assert os.path.exists(info['filePath'])

    items = chat.invoke('read_screenshots_for_ai', {'paths': [first['filePath'], second['filePath']]})
    assert all(list(item) == ['dataBase64', 'mime'] for item in items), items
    for item, info in zip(items, (first, second)):
        with open(info['filePath'], 'rb') as f:
            assert base64.b64decode(item['dataBase64']) == f.read()
        assert item['mime'] == 'image/jpeg'
    assert chat.invoke('read_screenshots_for_ai', {'paths': []}) == []

    secret = os.path.join(session.home, 'secret.txt')
    with open(secret, 'w') as f:
        f.write('secret')
    folder = os.path.dirname(first['filePath'])
    os.symlink(secret, os.path.join(folder, 'screenshot_7_7.jpg'))
    for bad in (secret, '/etc/passwd', os.path.join(folder, '..', 'secret.txt'),
                os.path.join(folder, 'screenshot_7_7.jpg'), 'screenshot_%s.jpg' % first['id']):
        try:
            chat.invoke('read_screenshots_for_ai', {'paths': [first['filePath'], bad]})
            raise AssertionError('read of %s was served' % bad)
        except PageError as err:
            assert err.error == 'read %s: not a screenshot file' % bad, err.error
    missing = os.path.join(folder, 'screenshot_9_9.jpg')
    try:
        chat.invoke('read_screenshots_for_ai', {'paths': [first['filePath'], missing]})
        raise AssertionError('a missing file was served')
    except PageError as err:
        assert err.error == 'read %s: No such file or directory' % missing, err.error
    try:
        chat.invoke('read_screenshots_for_ai', {'paths': 'not a list'})
        raise AssertionError('a text was taken for a list')
    except PageError as err:
        assert err.error.startswith('invalid args `paths` for command `read_screenshots_for_ai`'), err.error

    assert chat.invoke('delete_screenshot_files', {'paths': [secret, first['filePath'], missing]}) is None
    assert not os.path.exists(first['filePath'])
    assert os.path.exists(second['filePath'])
    with open(secret) as f:
        assert f.read() == 'secret'
    assert chat.invoke('delete_screenshot_files', {'paths': [first['filePath']]}) is None


if __name__ == '__main__':
    main([test_pattern_comes_back_fitted_and_the_chat_window_is_left_out,
          test_where_the_server_cannot_attach_our_shared_memory,
          test_files_are_read_back_deleted_and_nothing_else_is_served])
