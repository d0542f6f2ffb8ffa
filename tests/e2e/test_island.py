"""The island: the panel opens under the pointer, a Home action reaches the chat window, its settings
reach the other windows, and a shortcut rebound in its editor acts while the old one no longer does."""

import json
import os
import urllib.parse

from harness import Session, main, wait_until
from test_signin import click_button, in_overlay, install_browser, mapped

SHOTS = os.environ.get('QUORVANE_E2E_SHOTS')


def shot(s, name):
    if SHOTS:
        s.x.screenshot(os.path.join(SHOTS, name))


def signed_in_overlay(s):
    s.start_service()
    install_browser(s)
    app = s.start_app(driver=True)
    app.wait_pages(deadline=60)
    wait_until(lambda: mapped(s, app, 'login'), what='the login window')
    click_button(s, app, 'login', 'Sign in with browser')
    wait_until(lambda: in_overlay(s, app), 30, what='the overlay')
    return app


def island_expanded(app):
    return app.page('island').eval("return document.querySelector('.island-root').dataset.expanded === 'true';")


# True while a CSS transition still moves something in the page: a position read then is stale.
MOVING_JS = "document.getAnimations().some((a) => a instanceof CSSTransition && a.playState === 'running')"


def element_center(s, app, selector_js):
    """Screen position of the centre of the element the JS expression finds in the island page, read
    once nothing in the page moves any more."""
    rect = wait_until(lambda: app.page('island').eval('''
        const el = %s;
        if (!el || %s) return null;
        el.scrollIntoView({ block: 'nearest' });
        const r = el.getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2, left: r.left, width: r.width };
    ''' % (selector_js, MOVING_JS)), 10, what=selector_js)
    win = s.x.geometry(s.x.window_by_label(app.pid, 'island', mapped=True))
    return win, rect


def click_in_island(s, app, selector_js, fraction=None):
    win, rect = element_center(s, app, selector_js)
    x = rect['left'] + rect['width'] * fraction if fraction is not None else rect['x']
    s.x.move_pointer(win.x + int(x), win.y + int(rect['y']))
    s.x.click()


def button(text):
    """The first button whose text starts with `text`."""
    return "[...document.querySelectorAll('button')].find((b) => b.textContent.trim().startsWith(%s))" % json.dumps(text)


def settled(app):
    """True once the panel's opening transitions have run to their end."""
    return app.page('island').eval('''
        const shell = getComputedStyle(document.querySelector('.island-shell'));
        const panel = getComputedStyle(document.querySelector('.island-panel-layer'));
        return shell.width === '460px' && panel.opacity === '1' && !(%s);
    ''' % MOVING_JS)


def open_panel(s, app):
    island = s.x.geometry(s.x.window_by_label(app.pid, 'island', mapped=True))
    # The pill sits centred, 10 px below the window's top and 38 px high.
    s.x.move_pointer(island.x + island.width // 2, island.y + 29)
    wait_until(lambda: island_expanded(app), 10, what='the island panel to open')
    # Buttons found while the panel still grows are not where the click then lands.
    wait_until(lambda: settled(app), 10, what='the panel to settle')


def note_in_view(app):
    """True when the shortcut editor's note line lies wholly inside the panel's scrolled view."""
    return app.page('island').eval('''
        const note = document.querySelector('[data-testid=editor-note]');
        const view = note.closest('.overflow-y-auto').getBoundingClientRect();
        const r = note.getBoundingClientRect();
        return r.top >= view.top && r.bottom <= view.bottom;
    ''')


def test_panel_settings_and_shortcut_editor():
    with Session() as s:
        app = signed_in_overlay(s)
        open_panel(s, app)
        shot(s, 'island-open.png')

        # A Home action collapses the panel and reaches the chat window, whose queue the pill follows.
        click_in_island(s, app, button('Capture screenshot'))
        wait_until(lambda: app.page('island').eval(
            "return document.querySelector('[data-testid=pill-status]').textContent;") == '1 screenshot ready', 20,
            what='the pill to count the screenshot')
        assert not island_expanded(app)
        open_panel(s, app)

        # Settings: the theme reaches the chat window through the shared store.
        click_in_island(s, app, button('Settings'))
        wait_until(lambda: app.page('island').eval("return !!document.querySelector('.island-range');"),
                   what='the settings tab')
        click_in_island(s, app, button('Light'))
        wait_until(lambda: app.page('chat').eval("return document.documentElement.classList.contains('light');"),
                   what='the chat window to turn light')
        shot(s, 'island-settings-light.png')

        # A click a quarter along the slider picks 0.4; the release applies it to the chat window.
        chat = s.x.window_by_label(app.pid, 'chat', mapped=True)
        click_in_island(s, app, "document.querySelector('.island-range')", fraction=0.25)
        stored = wait_until(lambda: app.page('island').eval(
            "return JSON.parse(localStorage.getItem('quorvane-settings')).state.opacity;"), what='the stored opacity')
        assert abs(stored - 0.4) < 0.03, stored
        wait_until(lambda: abs((s.x.opacity(chat) or 0) - stored) < 0.01, what='the chat window opacity')

        # Rebind Hide / show from Ctrl+1 to Ctrl+Shift+H.
        click_in_island(s, app, button('Edit shortcuts'))
        click_in_island(s, app, "document.querySelector('[aria-label=\"Change shortcut for Hide / show\"]')")
        wait_until(lambda: app.page('island').eval(
            "return document.querySelector('[data-testid=editor-note]').textContent.startsWith('Press the new');"),
            what='the capture to start')
        # The row lies far below the note, which the panel had scrolled away for the click: each note of
        # the capture is brought back into view.
        assert note_in_view(app), 'the capturing note is out of view'
        s.x.key('k')
        wait_until(lambda: app.page('island').eval(
            "return document.querySelector('[data-testid=editor-note]').textContent;") == 'Add a modifier (Ctrl Alt Shift).',
            what='the note on a key without a modifier')
        assert note_in_view(app), 'the note on a key without a modifier is out of view'
        s.x.key('ctrl+shift+h')
        wait_until(lambda: app.page('island').eval(
            "return JSON.parse(localStorage.getItem('quorvane-settings')).state.hotkeys.toggle_visibility;")
            == 'CommandOrControl+Shift+H', what='the new shortcut to be stored')
        shot(s, 'island-editor.png')

        # Leave the panel so nothing holds the island open, then try both shortcuts.
        s.x.move_pointer(5, 700)
        wait_until(lambda: not island_expanded(app), 10, what='the panel to close')
        s.x.key('ctrl+1')
        s.x.key('ctrl+shift+h')
        wait_until(lambda: not mapped(s, app, 'chat') and not mapped(s, app, 'island'), 10,
                   what='the new shortcut to hide the overlay')
        # The old shortcut was pressed first: had it still acted, the second press would have shown
        # the overlay again instead of hiding it.
        s.x.key('ctrl+shift+h')
        wait_until(lambda: mapped(s, app, 'chat'), 10, what='the new shortcut to show the overlay again')


if __name__ == '__main__':
    main([test_panel_settings_and_shortcut_editor])
