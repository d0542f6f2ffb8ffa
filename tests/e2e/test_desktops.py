"""The program on the two kinds of X desktop, with and without a compositing manager: its screenshots
show the desktop where its windows lie, the transparent parts of its windows show the desktop and not
black, and the windows' shapes follow a compositing manager that starts or stops while it runs."""

import os
import shutil

from harness import COMPOSITORS, Session, main, wait_until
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


def check_desktop(kind):
    with Session(compositor=kind) as s:
        s.x.set_desktop(desktop_hex())
        name = kind or 'bare'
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


def test_screenshots_and_transparency_on_both_desktops():
    for kind in COMPOSITORS:
        check_desktop(kind)


def test_shapes_follow_a_compositor_starting_and_stopping():
    with Session() as s:
        s.x.set_desktop(desktop_hex())
        app = s.start_app(driver=True)
        app.wait_pages(deadline=60)
        app.page('login').invoke('advance_after_auth')
        chat_win = mapped_window(s, app, 'chat')
        island_win = mapped_window(s, app, 'island')
        chat, island = s.x.geometry(chat_win), s.x.geometry(island_win)
        whole = lambda g: [(0, 0, g.width, g.height)]

        def cut(window, g):
            shape = s.x.bounding_shape(window)
            return shape and shape != whole(g) and shape
        # Bare: the island is cut to its pill, the chat window to its card.
        pill = wait_until(lambda: cut(island_win, island), 5, what='the island cut to its pill')
        assert max(y + h for (_, y, _, h) in pill) <= 48 + 1, pill
        wait_until(lambda: cut(chat_win, chat), 5, what='the chat window cut to its card')

        for round_ in range(2):
            s.start_compositor('picom')
            wait_until(lambda: s.x.bounding_shape(island_win) == whole(island), 1.0, what='the island whole')
            wait_until(lambda: s.x.bounding_shape(chat_win) == whole(chat), 1.0, what='the chat window whole')
            s.stop_compositor()
            wait_until(lambda: cut(island_win, island) == pill, 1.0, what='the island cut again')
            wait_until(lambda: cut(chat_win, chat), 1.0, what='the chat window cut again')


if __name__ == '__main__':
    main([test_screenshots_and_transparency_on_both_desktops,
          test_shapes_follow_a_compositor_starting_and_stopping])
