"""The four windows under a real X server and window manager: what start-up shows, the overlay's
places and opacities, and the chat position kept across restarts in window.json."""

import json
import os
import re

from harness import COMPOSITORS, PageError, Session, main, wait_until

SCREEN = (1280, 800)
ALL_DESKTOPS = '4294967295'


def sticky(session, window):
    # Openbox says "on every desktop" through _NET_WM_DESKTOP rather than the STICKY state.
    return ('_NET_WM_STATE_STICKY' in session.x.net_wm_state(window)
            or session.x.prop(window, '_NET_WM_DESKTOP') == ALL_DESKTOPS)


def mapped(session, app, label):
    return session.x.window_by_label(app.pid, label, mapped=True)


def outer_geometry(session, window):
    """The window's frame when the window manager gave it one, else the window itself."""
    frame = session.x.frame_of(window)
    return session.x.geometry(frame if frame is not None else window)


def alpha(session, window):
    # A fully opaque window carries no opacity property at all.
    opacity = session.x.opacity(window)
    return round((1.0 if opacity is None else opacity) * 255)


def enter_overlay(session, app, stored_alpha=204):
    app.wait_pages()
    # The chat page applies the stored opacity (0.8 by default) when it loads; wait for that, so what
    # the window shows after the entry comes from the entry.
    hidden_chat = wait_until(lambda: session.x.window_by_label(app.pid, 'chat'), 20, what='chat window')
    wait_until(lambda: alpha(session, hidden_chat) == stored_alpha, 20, what='the chat page opacity')
    app.page('login').invoke('advance_after_auth')
    chat = wait_until(lambda: mapped(session, app, 'chat'), 20, what='chat mapped')
    island = wait_until(lambda: mapped(session, app, 'island'), 20, what='island mapped')
    wait_until(lambda: not mapped(session, app, 'login'), 20, what='login unmapped')
    return chat, island


def window_json(session):
    with open(os.path.join(session.data_dir, 'window.json')) as f:
        return json.load(f)


def quit_app(app):
    # The reply may never arrive: the process ends while answering.
    try:
        app.page('chat').invoke('quit_app', deadline=5)
    except AssertionError:
        pass
    assert app.wait_exit(20) == 0


def restart_driver(session):
    # A page of the ended program may still hold a long poll on the old driver and would swallow
    # the next job; the restarted program gets a driver of its own.
    session._driver.close()
    session._driver = None


def test_start_shows_only_the_login_window_above_everything(session):
    app = session.start_app()
    login = wait_until(lambda: mapped(session, app, 'login'), 30, what='login mapped')
    state = session.x.net_wm_state(login)
    assert '_NET_WM_STATE_ABOVE' in state, state
    assert '_NET_WM_STATE_SKIP_TASKBAR' in state, state
    assert sticky(session, login)
    for label in ('permissions', 'island', 'chat'):
        assert not mapped(session, app, label), label
    geometry = outer_geometry(session, login)
    assert geometry.x == (SCREEN[0] - geometry.width) // 2, geometry
    assert geometry.y == (SCREEN[1] - geometry.height) // 2, geometry
    app.wait_stderr(r"^Quorvane: this display server cannot hide windows from other programs' screen capture$")


def test_overlay_places_island_and_chat_and_sign_out_returns(session):
    app = session.start_app(driver=True)
    chat, island = enter_overlay(session, app)
    g = wait_until(lambda: (lambda g: g if g.y == 10 else None)(outer_geometry(session, island)), 10,
                   what='island placed')
    assert (g.width, g.height) == (720, 610), g
    assert g.x == (SCREEN[0] - 720) // 2, g
    c = outer_geometry(session, chat)
    assert (c.x + c.width, c.y) == (SCREEN[0] - 16, 48), c
    assert alpha(session, island) == 255
    # The entry's own 0.88 gives way to the stored opacity, which the chat page applies again.
    wait_until(lambda: alpha(session, chat) == 204, 10, what='the stored opacity on the chat window')
    for window in (island, chat):
        assert '_NET_WM_STATE_ABOVE' in session.x.net_wm_state(window)
    assert app.page('chat').invoke('is_overlay_active') is True

    assert app.page('chat').invoke('sign_out') is None
    wait_until(lambda: mapped(session, app, 'login'), 20, what='login mapped again')
    wait_until(lambda: not mapped(session, app, 'chat') and not mapped(session, app, 'island'), 20,
               what='overlay unmapped')
    assert app.page('login').invoke('is_overlay_active') is False


def test_chat_comes_back_where_it_was_left(session):
    app = session.start_app(driver=True)
    chat, _ = enter_overlay(session, app)
    session.x.run('xdotool', 'windowmove', str(chat), '100', '200')
    wait_until(lambda: outer_geometry(session, chat).x == 100, 10, what='chat moved')
    # Quit at once: the save must not wait for the autosave delay to survive the exit.
    quit_app(app)
    assert window_json(session)['chatBounds'] == {'x': 100, 'y': 200}
    restart_driver(session)

    app = session.start_app(driver=True)
    chat, _ = enter_overlay(session, app)
    g = outer_geometry(session, chat)
    assert (g.x, g.y) == (100, 200), g


def test_the_stored_opacity_is_the_chat_window_opacity_after_a_restart(session):
    app = session.start_app(driver=True)
    app.wait_pages()
    # Stored in one page, the setting reaches the chat page through the shared storage, as the
    # island's slider does.
    settings = json.dumps({'state': {'opacity': 0.5}, 'version': 7})
    app.page('island').eval('localStorage.setItem("quorvane-settings", %s); return true;' % json.dumps(settings))
    hidden_chat = wait_until(lambda: session.x.window_by_label(app.pid, 'chat'), 20, what='chat window')
    wait_until(lambda: alpha(session, hidden_chat) == 128, 20, what='the new opacity on the hidden chat window')
    quit_app(app)
    restart_driver(session)

    app = session.start_app(driver=True)
    chat, island = enter_overlay(session, app, stored_alpha=128)
    # The entry's reply comes after its own opacities are set: from here on only the page changes it.
    wait_until(lambda: alpha(session, chat) == 128, 10, what='the stored opacity after the overlay entry')
    assert alpha(session, island) == 255
    assert app.page('island').eval(
        "return JSON.parse(localStorage.getItem('quorvane-settings')).state.opacity;") == 0.5


def test_corrupt_window_json_gives_the_default_place(session):
    os.makedirs(session.data_dir, mode=0o700, exist_ok=True)
    with open(os.path.join(session.data_dir, 'window.json'), 'w') as f:
        f.write('{"chatBounds": {"x": 12')
    app = session.start_app(driver=True)
    chat, _ = enter_overlay(session, app)
    c = outer_geometry(session, chat)
    assert (c.x + c.width, c.y) == (SCREEN[0] - 16, 48), c
    # The first move writes a whole new file.
    session.x.run('xdotool', 'windowmove', str(chat), '300', '120')
    wait_until(lambda: window_json(session) == {'chatBounds': {'x': 300, 'y': 120}}, 10, what='window.json rewritten')


def test_saved_place_off_screen_is_clamped_into_the_work_area(session):
    os.makedirs(session.data_dir, mode=0o700, exist_ok=True)
    with open(os.path.join(session.data_dir, 'window.json'), 'w') as f:
        json.dump({'chatBounds': {'x': 99999999999, 'y': -5000}}, f)
    app = session.start_app(driver=True)
    chat, _ = enter_overlay(session, app)
    c = outer_geometry(session, chat)
    assert (c.x + c.width, c.y) == (SCREEN[0], 0), c


def size_hints(session, window):
    """(min width, min height, max width, max height) from WM_NORMAL_HINTS."""
    out = session.x.run('xprop', '-id', str(window), 'WM_NORMAL_HINTS')
    lo = re.search(r'minimum size: (\d+) by (\d+)', out)
    hi = re.search(r'maximum size: (\d+) by (\d+)', out)
    return tuple(int(v) for v in lo.groups() + hi.groups()) if lo and hi else None


def test_chat_height_and_opacity_commands_reach_the_windows(session):
    app = session.start_app(driver=True)
    chat, island = enter_overlay(session, app)
    chat_page = app.page('chat')
    assert chat_page.invoke('set_chat_height', {'height': 433.4}) is None
    # Only the width stays free: the height is pinned by equal minimum and maximum.
    wait_until(lambda: size_hints(session, chat) == (520, 433, 10000, 433), 10, what='chat size hints')
    wait_until(lambda: session.x.geometry(chat).height == 433, 10, what='chat height')
    assert chat_page.invoke('set_chat_height', {'height': 5000}) is None
    wait_until(lambda: session.x.geometry(chat).height == 620, 10, what='chat height clamped')
    # A second request that goes back before the first one has reached the window still counts.
    chat_page.eval("return await Promise.all([bridge.invoke('set_chat_height', {height: 300}),"
                   " bridge.invoke('set_chat_height', {height: 620})]);")
    wait_until(lambda: size_hints(session, chat) == (520, 620, 10000, 620), 10, what='the last height asked for')
    wait_until(lambda: session.x.geometry(chat).height == 620, 10, what='chat height back')

    assert chat_page.invoke('set_window_opacity', {'opacity': 0.5, 'window': 'island'}) is None
    assert alpha(session, island) == 128
    assert chat_page.invoke('set_window_opacity', {'opacity': 0.05}) is None
    assert alpha(session, chat) == 51
    try:
        chat_page.invoke('set_window_opacity', {'opacity': 0.5, 'window': 'sidebar'})
        raise AssertionError('an unknown window was accepted')
    except PageError as err:
        assert err.error == "window 'sidebar' not found", err.error
    assert chat_page.invoke('refresh_capture_exclusion') is None


def test_stored_session_enters_the_overlay_at_start(session):
    # No service runs: the account refresh fails on the network, which keeps the session.
    app = session.start_app(driver=True)
    app.wait_pages()
    session_json = json.dumps({'state': {'token': 'e2e-session', 'account': None}, 'version': 2})
    # Storing it in one page is a sign-in the login page picks up through the storage event.
    app.page('chat').eval('localStorage.setItem("quorvane-auth", %s); return true;' % json.dumps(session_json))
    wait_until(lambda: mapped(session, app, 'chat'), 20, what='overlay after the stored sign-in')
    quit_app(app)
    restart_driver(session)

    app = session.start_app()
    island = wait_until(lambda: mapped(session, app, 'island'), 30, what='island mapped at start')
    chat = wait_until(lambda: mapped(session, app, 'chat'), 20, what='chat mapped at start')
    wait_until(lambda: not mapped(session, app, 'login'), 20, what='login unmapped')
    g = outer_geometry(session, island)
    assert (g.x, g.y, g.width, g.height) == ((SCREEN[0] - 720) // 2, 10, 720, 610), g
    c = outer_geometry(session, chat)
    assert (c.x + c.width, c.y) == (SCREEN[0] - 16, 48), c
    # However the page's start and the entry interleave, the window ends at the stored opacity.
    wait_until(lambda: alpha(session, chat) == 204, 10, what='the stored opacity after the entry at start')


def test_chat_moves_while_hidden_survive_a_restart():
    # The frame of a window being mapped can be read before the window manager has placed it; a
    # compositing manager changes that timing, so both kinds of desktop are tried.
    for kind in COMPOSITORS:
        with Session(screen=SCREEN, compositor=kind) as session:
            app = session.start_app(driver=True)
            chat, _ = enter_overlay(session, app)
            width = outer_geometry(session, chat).width
            places = {'ctrl+Left': (20, 48), 'ctrl+Right': (SCREEN[0] - width - 20, 48)}

            def at(place):
                g = outer_geometry(session, chat)
                return (g.x, g.y) == place

            def saved(place):
                return window_json(session).get('chatBounds') == {'x': place[0], 'y': place[1]}

            for key in ('ctrl+Left', 'ctrl+Right', 'ctrl+Left', 'ctrl+Right'):
                session.x.key('ctrl+1')
                wait_until(lambda: not session.x.is_mapped(chat), what='chat hidden (%s)' % kind)
                session.x.key(key)
                # Saved while the window is still hidden, with the place the move gave it.
                wait_until(lambda: saved(places[key]), 10, what='%s saved while hidden (%s)' % (key, kind))
                session.x.key('ctrl+1')
                wait_until(lambda: session.x.is_mapped(chat) and at(places[key]), what='chat shown (%s)' % kind)
                # The place read while the window was being mapped never replaces the saved one.
                assert app.page('chat').invoke('is_overlay_active') is True
                assert saved(places[key]), window_json(session)

            session.x.key('ctrl+1')
            wait_until(lambda: not session.x.is_mapped(chat), what='chat hidden before quitting')
            session.x.key('ctrl+Left')
            quit_app(app)
            assert window_json(session)['chatBounds'] == {'x': 20, 'y': 48}, kind
            restart_driver(session)

            app = session.start_app(driver=True)
            chat, _ = enter_overlay(session, app)
            g = outer_geometry(session, chat)
            assert (g.x, g.y) == (20, 48), (kind, g)


def test_show_permissions_centres_the_window_at_its_new_size(session):
    app = session.start_app(driver=True)
    app.wait_pages()
    assert app.page('login').invoke('show_permissions') is None
    window = wait_until(lambda: mapped(session, app, 'permissions'), 20, what='permissions mapped')
    expected = ((SCREEN[0] - 480) // 2, (SCREEN[1] - 460) // 2, 480, 460)
    wait_until(lambda: (lambda g: (g.x, g.y, g.width, g.height) == expected)(outer_geometry(session, window)), 10,
               what='permissions centred at 480 x 460, at once')
    assert not mapped(session, app, 'login')


def test_a_data_folder_that_cannot_be_made_still_reaches_the_overlay(session):
    not_a_folder = os.path.join(session.tmp, 'data-is-a-file')
    with open(not_a_folder, 'w') as f:
        f.write('a file where the data folder should be')
    reason = 'cannot create %s: Not a directory' % os.path.join(not_a_folder, 'com.quorvane.desktop')
    app = session.start_app(driver=True, env={'XDG_DATA_HOME': not_a_folder})
    app.wait_stderr('^Quorvane: web storage is kept in memory only: %s$' % re.escape(reason))
    chat, _ = enter_overlay(session, app)
    c = outer_geometry(session, chat)
    assert (c.x + c.width, c.y) == (SCREEN[0] - 16, 48), c

    # Each move of the chat window says once that its place cannot be saved.
    line = '^Quorvane: save chat position: %s$' % re.escape(reason)
    before = len(app.stderr.matching(line))
    session.x.key('ctrl+Left')
    wait_until(lambda: outer_geometry(session, chat).x == 20, what='chat at the left edge')
    app.wait_stderr(line, count=before + 1)
    session.x.key('ctrl+Right')
    wait_until(lambda: outer_geometry(session, chat).x == SCREEN[0] - c.width - 20, what='chat at the right edge')
    app.wait_stderr(line, count=before + 2)
    page = app.page('chat')
    assert page.invoke('is_overlay_active') is True  # the moves' reports have been handled by now
    assert len(app.stderr.matching(line)) == before + 2, app.stderr.matching(line)

    # A screenshot fails with its own clear error; the pages keep their storage for this run.
    try:
        page.invoke('take_screenshot')
        raise AssertionError('a screenshot was taken without a data folder')
    except PageError as err:
        assert err.error == reason, err.error
    assert page.eval("localStorage.setItem('probe', 'kept'); return localStorage.getItem('probe');") == 'kept'
    assert app.running()


if __name__ == '__main__':
    main([test_start_shows_only_the_login_window_above_everything,
          test_overlay_places_island_and_chat_and_sign_out_returns,
          test_chat_comes_back_where_it_was_left,
          test_corrupt_window_json_gives_the_default_place,
          test_saved_place_off_screen_is_clamped_into_the_work_area,
          test_chat_height_and_opacity_commands_reach_the_windows,
          test_the_stored_opacity_is_the_chat_window_opacity_after_a_restart,
          test_stored_session_enters_the_overlay_at_start,
          test_chat_moves_while_hidden_survive_a_restart,
          test_show_permissions_centres_the_window_at_its_new_size,
          test_a_data_folder_that_cannot_be_made_still_reaches_the_overlay])
