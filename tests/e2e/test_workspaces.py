"""The program's windows on a desktop with several workspaces: every window it shows is on all of them,
also after it was hidden and shown again, so switching workspaces never leaves one behind."""

from harness import Session, main, wait_until

ALL_WORKSPACES = '4294967295'


def window(s, app, label):
    return wait_until(lambda: s.x.window_by_label(app.pid, label, mapped=True), 20, what='%s mapped' % label)


def root_number(s, name):
    out = s.x.run('xprop', '-root', name)
    return int(out.split('=')[1]) if '=' in out else None


def switch_to(s, n):
    # xdotool sends the window manager the _NET_CURRENT_DESKTOP request a pager would.
    s.x.run('xdotool', 'set_desktop', str(n))
    wait_until(lambda: root_number(s, '_NET_CURRENT_DESKTOP') == n, 10, what='workspace %d' % n)


def on_every_workspace(s, windows, when):
    """Each window says it is on all workspaces, and is still viewable on the other workspace and
    after coming back."""
    for label, w in windows.items():
        # Set by the window manager at the map, or at the program's request just after it.
        wait_until(lambda: s.x.prop(w, '_NET_WM_DESKTOP') == ALL_WORKSPACES, 10,
                   what='%s on all workspaces %s (now %s)' % (label, when, s.x.prop(w, '_NET_WM_DESKTOP')))
    for n in (1, 0):
        switch_to(s, n)
        for label, w in windows.items():
            # The window manager unmaps windows of other workspaces while it switches; ours stay.
            assert s.x.is_mapped(w), '%s is not viewable on workspace %d %s' % (label, n, when)


def press_and_wait(s, key, chat, shown):
    s.x.key(key)
    wait_until(lambda: s.x.is_mapped(chat) == shown, 10, what='chat %s after %s' % ('shown' if shown else 'hidden', key))


def test_windows_stay_on_every_workspace():
    with Session() as s:
        # The workspaces openbox is configured with (four by default). Asking it for another count
        # races its start-up, which sets the configured count again.
        wait_until(lambda: (root_number(s, '_NET_NUMBER_OF_DESKTOPS') or 0) >= 2, 10, what='two workspaces or more')
        app = s.start_app(driver=True)
        app.wait_pages()
        on_every_workspace(s, {'login': window(s, app, 'login')}, 'at start')

        app.page('login').invoke('advance_after_auth')
        chat, island = window(s, app, 'chat'), window(s, app, 'island')
        overlay = {'chat': chat, 'island': island}
        on_every_workspace(s, overlay, 'on entering the overlay')

        # Hidden and shown with the visibility shortcut, twice.
        for round_ in (1, 2):
            press_and_wait(s, 'ctrl+1', chat, False)
            press_and_wait(s, 'ctrl+1', chat, True)
            wait_until(lambda: s.x.is_mapped(island), 10, what='island shown')
            on_every_workspace(s, overlay, 'after hiding and showing (%d)' % round_)

        # Click-through on, then hidden and shown while click-through, then click-through off.
        s.x.key('ctrl+9')
        wait_until(lambda: s.x.input_shape(chat) == [], 10, what='chat click-through')
        on_every_workspace(s, overlay, 'after turning click-through on')
        press_and_wait(s, 'ctrl+1', chat, False)
        press_and_wait(s, 'ctrl+1', chat, True)
        on_every_workspace(s, overlay, 'after hiding and showing while click-through')
        s.x.key('ctrl+9')
        wait_until(lambda: s.x.input_shape(chat) != [], 10, what='chat takes the mouse again')
        on_every_workspace(s, overlay, 'after turning click-through off')

        # Gate changes: back to the login window, to the permissions window, and into the overlay.
        assert app.page('chat').invoke('sign_out') is None
        wait_until(lambda: not s.x.is_mapped(chat), 20, what='overlay hidden')
        on_every_workspace(s, {'login': window(s, app, 'login')}, 'after signing out')
        assert app.page('login').invoke('show_permissions') is None
        on_every_workspace(s, {'permissions': window(s, app, 'permissions')}, 'in the permissions gate')
        app.page('login').invoke('advance_after_auth')
        window(s, app, 'chat')
        window(s, app, 'island')
        on_every_workspace(s, overlay, 'on entering the overlay again')


if __name__ == '__main__':
    main([test_windows_stay_on_every_workspace])
