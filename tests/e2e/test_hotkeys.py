"""Global shortcuts and the island tracker, driven from outside with XTEST keys and pointer moves."""

import ctypes
import os

from harness import PageError, load_xlib, main, wait_until

OVERLAY = ('island', 'chat')


class _XErrorEvent(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('display', ctypes.c_void_p), ('resourceid', ctypes.c_ulong),
                ('serial', ctypes.c_ulong), ('error_code', ctypes.c_ubyte), ('request_code', ctypes.c_ubyte),
                ('minor_code', ctypes.c_ubyte)]


_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_XErrorEvent))
_last_error = [0]


@_ERROR_HANDLER
def _record_error(display, event):
    _last_error[0] = event.contents.error_code
    return 0


class KeyGrabber:
    """Another X client that holds one key combination on the root window, as a rival program would."""

    SHIFT, CONTROL, ALT = 1 << 0, 1 << 2, 1 << 3

    def __init__(self, display):
        self.X = X = load_xlib()
        X.XStringToKeysym.restype = ctypes.c_ulong
        X.XStringToKeysym.argtypes = [ctypes.c_char_p]
        X.XKeysymToKeycode.restype = ctypes.c_ubyte
        X.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        X.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int,
                               ctypes.c_int, ctypes.c_int]
        X.XUngrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong]
        X.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        X.XCloseDisplay.argtypes = [ctypes.c_void_p]
        X.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
        X.XSetErrorHandler.restype = ctypes.c_void_p
        # Xlib's own handler would end this process on the refusal the tests look for.
        X.XSetErrorHandler(_record_error)
        self.dpy = X.XOpenDisplay(display.encode())
        assert self.dpy, 'cannot open %s' % display
        self.root = X.XDefaultRootWindow(self.dpy)

    def grab(self, keysym_name, modifiers):
        """True when this client now holds the combination (without lock keys), False when refused."""
        keycode = self.X.XKeysymToKeycode(self.dpy, self.X.XStringToKeysym(keysym_name.encode()))
        assert keycode, keysym_name
        _last_error[0] = 0
        self.X.XGrabKey(self.dpy, keycode, modifiers, self.root, 0, 1, 1)  # GrabModeAsync for both
        self.X.XSync(self.dpy, 0)
        return _last_error[0] == 0

    def close(self):
        if self.dpy:
            self.X.XCloseDisplay(self.dpy)
            self.dpy = None


def free_for_others(display, keysym_name, modifiers):
    probe = KeyGrabber(display)
    try:
        return probe.grab(keysym_name, modifiers)
    finally:
        probe.close()


_QUIET_OPENBOX = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc"><keyboard></keyboard></openbox_config>
"""


def quiet_window_manager(s):
    """openbox's stock key bindings hold Ctrl+Alt+arrows, which two default shortcuts use; the tests
    want one rival they control, so the window manager drops its bindings first."""
    folder = os.path.join(s.config_home, 'openbox')
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, 'rc.xml'), 'w') as f:
        f.write(_QUIET_OPENBOX)
    s.x.run('openbox', '--reconfigure')
    wait_until(lambda: free_for_others(s.display, 'Down', KeyGrabber.CONTROL | KeyGrabber.ALT),
               what='openbox to release Ctrl+Alt+Down')


def enter_overlay(s, app):
    quiet_window_manager(s)
    app.wait_pages()
    assert app.page('island').invoke('enter_overlay') is None
    wins = {}
    for label in OVERLAY:
        wins[label] = wait_until(lambda: s.x.window_by_label(app.pid, label, mapped=True),
                                 what='%s window mapped' % label)
    return wins


def mapped(s, win):
    return s.x.is_mapped(win)


def outer_xy(s, win):
    frame = s.x.frame_of(win)
    g = s.x.geometry(frame if frame is not None else win)
    return g.x, g.y


def rejection(page, cmd, args):
    try:
        page.invoke(cmd, args)
    except PageError as err:
        return err.error
    raise AssertionError('%s %r was not rejected' % (cmd, args))


def test_shortcuts_reach_the_program_and_quit_ends_it_with_0(s):
    app = s.start_app(driver=True)
    wins = enter_overlay(s, app)
    island = app.page('island')
    island.listen('hotkey')

    # toggle_visibility hides both overlay windows and shows them again, each where it was; the chat
    # window moved while hidden comes back at its new place.
    s.x.run('xdotool', 'windowmove', str(wins['chat']), '300', '200')
    wait_until(lambda: outer_xy(s, wins['chat']) == (300, 200), what='chat moved')
    island_at = outer_xy(s, wins['island'])
    s.x.key('ctrl+1')
    wait_until(lambda: not any(mapped(s, w) for w in wins.values()), what='overlay hidden')
    s.x.key('ctrl+Left')
    s.x.key('ctrl+1')
    wait_until(lambda: all(mapped(s, w) for w in wins.values()), what='overlay shown again')
    wait_until(lambda: outer_xy(s, wins['chat']) == (20, 200), what='chat at the left edge')
    assert outer_xy(s, wins['island']) == island_at

    # Page actions travel as the `hotkey` event, once per press.
    s.x.key('ctrl+alt+Down')
    wait_until(lambda: ['hotkey', {'action': 'scroll_down'}] in island.events(), what='hotkey event')
    assert island.events().count(['hotkey', {'action': 'scroll_down'}]) == 1

    # toggle_interactability: the chat window lets the pointer through, then takes it again.
    assert s.x.input_shape(wins['chat']) != []
    s.x.key('ctrl+9')
    wait_until(lambda: s.x.input_shape(wins['chat']) == [], what='chat click-through')
    assert island.invoke('overlay_interactable') is False
    s.x.key('ctrl+9')
    wait_until(lambda: s.x.input_shape(wins['chat']) != [], what='chat takes the pointer')

    s.x.key('ctrl+alt+q')
    assert app.wait_exit() == 0


def test_a_shortcut_held_by_another_client_is_reported_and_the_rest_work(s):
    quiet_window_manager(s)
    rival = KeyGrabber(s.display)
    try:
        assert rival.grab('Return', KeyGrabber.CONTROL)
        app = s.start_app(driver=True)
        wins = enter_overlay(s, app)
        app.wait_stderr(r"^Quorvane: shortcut 'send_screenshots' not registered: Couldn't register \u2014 another app "
                        r"may be using it \(HotKey already registered: Control\+Enter")
        assert len(app.stderr.matching('not registered')) == 1, app.stderr.matching('not registered')
        # What the program took, no other client can take.
        assert not free_for_others(s.display, '1', KeyGrabber.CONTROL)

        s.x.key('ctrl+1')
        wait_until(lambda: not mapped(s, wins['chat']), what='chat hidden by its shortcut')
        s.x.key('ctrl+1')
        wait_until(lambda: mapped(s, wins['chat']), what='chat shown by its shortcut')

        # From a page: problems come back as data; a text that does not parse is never grabbed.
        island = app.page('island')
        held = 'Couldn\'t register \u2014 another app may be using it (HotKey already registered: Control+Enter ' \
               '(another program holds it))'
        problems = island.invoke('update_hotkeys', {'config': {
            'quit': 'Ctrl+', 'record': 'control + 3', 'explain_screen': 'Ctrl+3', 'send_screenshots': 'Ctrl+Enter',
            'toggle_visibility': 'Ctrl+1', 'foo': 'Ctrl+8'}})
        assert problems == [
            {'action': 'quit', 'message': 'Unsupported shortcut (Found empty token while parsing hotkey: Ctrl+)'},
            {'action': 'record', 'message': 'Same keys as explain_screen'},
            {'action': 'send_screenshots', 'message': held},
        ], problems
        # The old table was released and the unknown id never grabbed.
        assert free_for_others(s.display, 'q', KeyGrabber.CONTROL | KeyGrabber.ALT)
        assert free_for_others(s.display, '8', KeyGrabber.CONTROL)

        # Suspended, the program holds nothing; resumed, the stored table is back.
        assert island.invoke('suspend_hotkeys') is None
        assert free_for_others(s.display, '1', KeyGrabber.CONTROL)
        rival.close()
        assert island.invoke('resume_hotkeys') == [
            {'action': 'quit', 'message': 'Unsupported shortcut (Found empty token while parsing hotkey: Ctrl+)'},
            {'action': 'record', 'message': 'Same keys as explain_screen'},
        ]
        s.x.key('ctrl+1')
        wait_until(lambda: not mapped(s, wins['chat']), what='chat hidden after resume')

        # Bad arguments get the command's error reply and the program lives on.
        for cmd, args, key in [('update_hotkeys', {'config': 'Ctrl+2'}, 'config'),
                               ('update_hotkeys', {'config': {'quit': 5}}, 'config'),
                               ('island_report_pill_width', {'width': -1}, 'width'),
                               ('island_report_pill_width', {'width': 380.5}, 'width'),
                               ('island_report_panel_height', {}, 'height'),
                               ('island_set_locked', {'locked': 'yes'}, 'locked')]:
            text = rejection(island, cmd, args)
            assert text.startswith('invalid args `%s` for command `%s`: ' % (key, cmd)), text
        assert app.running()
    finally:
        rival.close()


def test_the_island_expands_under_the_pointer_and_collapses_when_it_leaves(s):
    app = s.start_app(driver=True)
    wins = enter_overlay(s, app)
    island_win = wins['island']
    island = app.page('island')
    island.listen('island:expanded')
    # Collapsed, the whole island lets the pointer through.
    wait_until(lambda: s.x.input_shape(island_win) == [], what='collapsed island click-through')

    g = s.x.geometry(island_win)
    pill = (g.x + g.width // 2, g.y + 10 + 19)  # the pill's centre: 10 below the top, 38 high
    s.x.move_pointer(*pill)
    wait_until(lambda: s.x.input_shape(island_win) not in ([], None), what='expanded island takes the pointer')
    wait_until(lambda: ['island:expanded', True] in island.events(), what='island:expanded true')

    # Inside the panel (460 wide, centred) it stays open; far below it, it collapses.
    s.x.move_pointer(g.x + g.width // 2 - 200, g.y + 200)
    s.x.move_pointer(g.x + 5, g.y + g.height + 50)
    wait_until(lambda: s.x.input_shape(island_win) == [], what='island collapsed again')
    wait_until(lambda: ['island:expanded', False] in island.events(), what='island:expanded false')

    # Locked from the page, the panel stays open wherever the pointer goes.
    s.x.move_pointer(*pill)
    wait_until(lambda: island.events().count(['island:expanded', True]) == 2, what='expanded again')
    assert island.invoke('island_set_locked', {'locked': True}) is None
    s.x.move_pointer(g.x + 5, g.y + g.height + 50)
    assert island.invoke('island_collapse') is None
    assert island.events().count(['island:expanded', False]) == 1
    assert island.invoke('island_set_locked', {'locked': False}) is None
    wait_until(lambda: island.events().count(['island:expanded', False]) == 2, what='collapsed after unlock')

    s.x.key('ctrl+alt+q')
    assert app.wait_exit() == 0


if __name__ == '__main__':
    main([test_shortcuts_reach_the_program_and_quit_ends_it_with_0,
          test_a_shortcut_held_by_another_client_is_reported_and_the_rest_work,
          test_the_island_expands_under_the_pointer_and_collapses_when_it_leaves])
