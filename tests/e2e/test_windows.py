"""The four windows under a real X server and window manager: what start-up shows, the overlay's
places and opacities, and the chat position kept across restarts in window.json."""

import json
import os

from harness import main, wait_until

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


def enter_overlay(session, app):
    app.wait_pages()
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
    # A fully opaque window carries no opacity property at all.
    for window, alpha in ((island, 255), (chat, 224)):
        opacity = session.x.opacity(window)
        assert round((1.0 if opacity is None else opacity) * 255) == alpha, (window, opacity)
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


if __name__ == '__main__':
    main([test_start_shows_only_the_login_window_above_everything,
          test_overlay_places_island_and_chat_and_sign_out_returns,
          test_chat_comes_back_where_it_was_left,
          test_corrupt_window_json_gives_the_default_place,
          test_saved_place_off_screen_is_clamped_into_the_work_area])
