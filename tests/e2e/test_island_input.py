"""The island's input area: while the island takes the mouse, only the pill or the panel it draws does;
a click on the transparent rest of its 720 x 610 window reaches the window below."""

import math
import re

from harness import Session, main, wait_until
from test_island import island_expanded, settled, shot, signed_in_overlay

PRESS = re.compile(r'ButtonPress event.*?root:\((-?\d+),(-?\d+)\)', re.S)

RECORD_DOWNS = '''
    window.__downs = [];
    document.addEventListener('pointerdown', (e) => window.__downs.push([Math.round(e.clientX), Math.round(e.clientY)]), true);
    return true;
'''


def start_window_below(s, island):
    """An ordinary window (xev) covering the island window's area, under the always-on-top island; its
    output lists every button press it receives."""
    proc = s._spawn(['xev', '-name', 'quorvane-below', '-event', 'button',
                     '-geometry', '%dx%d+%d+%d' % (island.width, island.height, island.x, island.y)],
                    s.base_env(), 'xev')
    win = wait_until(lambda: s.x.find_window(title='^quorvane-below$', mapped=True), 20, what='the window below')
    return proc, s.x.geometry(win)


def presses(proc):
    return [(int(x), int(y)) for x, y in PRESS.findall('\n'.join(proc.stdout.snapshot()))]


def page_downs(app):
    return [tuple(p) for p in app.page('island').eval('return window.__downs;')]


def shell_box(app):
    """The drawn shell in the page's pixels, grown outward to whole pixels, as (x, y, w, h)."""
    r = app.page('island').eval('''
        const r = document.querySelector('.island-shell').getBoundingClientRect();
        return [r.left, r.top, r.right, r.bottom];
    ''')
    x0, y0, x1, y1 = math.floor(r[0]), math.floor(r[1]), math.ceil(r[2]), math.ceil(r[3])
    return (x0, y0, x1 - x0, y1 - y0)


def click_at(s, x, y):
    s.x.move_pointer(x, y)
    s.x.click()


def test_transparent_parts_let_clicks_through():
    with Session() as s:
        app = signed_in_overlay(s)
        island_win = s.x.window_by_label(app.pid, 'island', mapped=True)
        island = s.x.geometry(island_win)
        below, under = start_window_below(s, island)
        app.page('island').eval(RECORD_DOWNS)
        # Collapsed and interactable, the island lets everything through.
        wait_until(lambda: s.x.input_shape(island_win) == [], what='the collapsed island to be click-through')

        # Locked while collapsed, it takes the mouse over its pill only.
        app.page('island').invoke('island_set_locked', {'locked': True})
        # The pill's width follows its status text, so measure it again until host and page agree.
        def pill_matches():
            box = shell_box(app)
            return box if s.x.input_shape(island_win) == [box] else None
        pill = wait_until(pill_matches, what='the pill as input area')
        assert pill[1] == 10 and pill[3] == 38 and pill[0] == (island.width - pill[2]) // 2, pill

        # Beside the pill the click reaches the window below, not the island.
        beside = (island.x + 10, island.y + 40)
        assert under.x <= beside[0] and under.y <= beside[1], (under, beside)
        click_at(s, *beside)
        wait_until(lambda: presses(below) == [beside], what='the window below to get the click beside the pill')
        assert page_downs(app) == []

        # On the pill the click reaches the island; the pointer there also opens the panel, so pick a
        # spot that is empty header space once the panel is open (right of the tabs, left of Quit).
        on_pill = (min(pill[0] + pill[2] - 40, 520), 29)
        click_at(s, island.x + on_pill[0], island.y + on_pill[1])
        wait_until(lambda: page_downs(app) == [on_pill], what='the island to get the click on the pill')
        wait_until(lambda: island_expanded(app) and settled(app), 10, what='the panel to open')
        # The shell may still be growing to the reported height: wait for the two to meet.
        def panel_matches():
            box = shell_box(app)
            return box if s.x.input_shape(island_win) == [box] else None
        panel = wait_until(panel_matches, what='the panel as input area')
        assert panel[:3] == (130, 0, 460) and panel[3] >= 280, panel
        shot(s, 'island-input-open.png')

        # Still locked open: clicks beside and below the panel reach the window below.
        left_of_panel = (island.x + 60, island.y + 100)
        below_panel = (island.x + 200, island.y + panel[3] + 40)
        click_at(s, *left_of_panel)
        click_at(s, *below_panel)
        wait_until(lambda: presses(below) == [beside, left_of_panel, below_panel],
                   what='the window below to get the clicks around the panel')
        assert island_expanded(app)
        assert page_downs(app) == [on_pill]

        # Inside the panel the island gets the click.
        footer = app.page('island').eval('''
            const r = document.querySelector('.island-footer').getBoundingClientRect();
            return [Math.round(r.left + 10), Math.round(r.top + r.height / 2)];
        ''')
        click_at(s, island.x + footer[0], island.y + footer[1])
        wait_until(lambda: page_downs(app)[-1:] == [tuple(footer)], what='the island to get the click in the panel')
        assert len(presses(below)) == 3

        # Unlocked with the pointer away, the panel closes and the island is click-through again.
        app.page('island').invoke('island_set_locked', {'locked': False})
        s.x.move_pointer(island.x + 60, island.y + 500)
        wait_until(lambda: not island_expanded(app), 10, what='the panel to close')
        wait_until(lambda: s.x.input_shape(island_win) == [], what='the island to be click-through again')


if __name__ == '__main__':
    main([test_transparent_parts_let_clicks_through])
