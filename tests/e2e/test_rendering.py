"""What the overlay leaves on screen, looked at in the screen's pixels, without and with a compositing
manager: a collapsed island panel and a cleared answer leave no old pixels behind, and a streamed
answer grows the chat window without the card ever going missing, a light frame where it was, black
rows it has gained but not yet painted, or a scroll bar while it can still grow.

The web views draw without compositing, and the engine blends each update over what it drew before;
the shell repaints a view whole a moment after it paints. The 100 ms checks wait on what the page
shows (the panel's collapse has run to its end, the invitation is back), then give the screen the
100 ms within which stale pixels must be gone: that budget is the requirement being tested, not a
guess at how long something takes."""

import json
import os
import sys
import time

from harness import COMPOSITORS, Session, main, wait_until
from pixels import FrameWatch, Screen, luminance, near
from test_chat import service_call, sign_in

DESKTOP = (0x3a, 0x6e, 0xa5)
BLACK = (0, 0, 0)  # what a transparent window shows where no compositing manager blends it
SCREEN = (2560, 1080)  # wide enough that the island window and the chat window do not overlap
BUDGET = 0.1
SHOTS = os.environ.get('QUORVANE_E2E_SHOTS')


def overlay(s):
    s.x.set_desktop('#3a6ea5')
    s.start_service()
    app = s.start_app(driver=True)
    app.wait_pages(deadline=60)
    sign_in(s, app)
    chat = wait_until(lambda: s.x.window_by_label(app.pid, 'chat', mapped=True), 30, what='the chat window')
    island = wait_until(lambda: s.x.window_by_label(app.pid, 'island', mapped=True), 30, what='the island')
    wait_until(lambda: app.page('chat').eval('return !!document.getElementById("practice-body")'), 20,
               what='the chat page')
    return app, chat, island


def save(frame, name):
    """Writes a frame as a PPM picture when QUORVANE_E2E_SHOTS names a folder."""
    if not SHOTS:
        return
    with open(os.path.join(SHOTS, name + '.ppm'), 'wb') as f:
        f.write(b'P6 %d %d 255\n' % (frame.width, frame.height))
        f.write(bytes(v for y in range(frame.y, frame.y + frame.height)
                      for x in range(frame.x, frame.x + frame.width) for v in frame.pixel(x, y)))


def stale(frame, box):
    """Pixels of the box that show neither the desktop nor an empty transparent window."""
    return frame.count(lambda c: not near(c, DESKTOP, 3) and not near(c, BLACK, 3), box, step=3)


def test_collapsed_panel_leaves_nothing_behind(compositor):
    with Session(screen=SCREEN, compositor=compositor) as s:
        app, chat, island = overlay(s)
        screen = Screen(s.display)
        win = s.x.geometry(island)
        s.x.move_pointer(win.x + win.width // 2, win.y + 29)
        page = app.page('island')
        wait_until(lambda: page.eval('''
            const shell = getComputedStyle(document.querySelector('.island-shell'));
            const panel = getComputedStyle(document.querySelector('.island-panel-layer'));
            return shell.width === '460px' && panel.opacity === '1';'''), 10, what='the panel to open')
        # Across the panel, below the pill and the shadow it casts: the panel's rows while it is open.
        box = (win.x + (win.width - 460) // 2 + 4, win.y + 100, 452, 170)
        # The page has reached its open state; the screen shows it once that frame is painted.
        wait_until(lambda: stale(screen.grab(*box), box) > 1000, 5, what='the open panel on screen')

        s.x.move_pointer(5, SCREEN[1] - 5)
        wait_until(lambda: page.eval('''
            const shell = document.querySelector('.island-shell');
            return shell.dataset.expanded === 'false' && getComputedStyle(shell).height === '38px'
                && getComputedStyle(document.querySelector('.island-panel-layer')).opacity === '0';'''),
                   10, what='the collapse to run to its end')
        frames = []

        def clean():
            frames.append(screen.grab(*box))
            return stale(frames[-1], box) == 0
        try:
            wait_until(clean, BUDGET, interval=0.01, what='the panel to leave the screen within 100 ms')
        finally:
            save(frames[-1], 'collapsed-%s' % compositor)
            screen.close()


def queue_one_screenshot(s, page, count=1):
    """Ctrl+2, then waits for its thumbnail in the chat's strip, the `count`th there."""
    s.x.key('ctrl+2')
    wait_until(lambda: page.eval('return document.querySelectorAll("#screenshot-strip img").length') == count, 20,
               what='thumbnail %d' % count)


def test_cleared_answer_leaves_nothing_behind(compositor):
    with Session(screen=SCREEN, compositor=compositor) as s:
        app, chat, island = overlay(s)
        screen = Screen(s.display)
        page = app.page('chat')
        queue_one_screenshot(s, page)
        s.x.key('ctrl+Return')
        wait_until(lambda: page.eval('return !!document.querySelector(".practice-clear")'), 60,
                   what='the answer to finish')
        wait_until(lambda: s.x.geometry(chat).height > 300, 10, what='the chat to grow')
        win = s.x.geometry(chat)
        # A band down the card's left side: the answer's lines start there, the invitation's centred
        # text never reaches it.
        band = (win.x + 16, win.y + 30, 80, 150)
        # The window has its new height; its frame with the answer may be a paint behind.
        wait_until(lambda: screen.grab(*band).count(lambda c: luminance(c) > 120, band) > 20, 5,
                   what='the answer text on screen')

        s.x.key('ctrl+slash')
        wait_until(lambda: page.eval('return !!document.querySelector(".practice-invite")'), 10,
                   what='the invitation to come back')
        frames = []

        def clean():
            win = s.x.geometry(chat)
            thumbnail = thumbnail_colour(s, chat, compositor)
            box = (win.x + 16, win.y + 30, 80, min(150, win.height - 40))
            frames.append(screen.grab(win.x, win.y, win.width, win.height))
            return frames[-1].count(lambda c: luminance(c) > 120, box) == 0
        try:
            wait_until(clean, BUDGET, interval=0.01, what='the old answer to leave the screen within 100 ms')
        finally:
            save(frames[-1], 'cleared-%s' % compositor)
            screen.close()


# Notes, in the chat page, whenever the answer's first line is scrolled out of view while the body
# still fits the window the host is growing.
WATCH_SCROLL = r"""
drv.hidden = [];
drv.bars = [];
const check = () => {
  const scroll = document.getElementById('practice-scroll');
  const body = document.getElementById('practice-body');
  if (!scroll || !body) return;
  const strip = document.getElementById('screenshot-strip');
  const needed = Math.ceil(body.scrollHeight) + 48 + (strip ? strip.getBoundingClientRect().height : 0);
  if (needed <= 620 && scroll.scrollTop > 0) drv.hidden.push([scroll.scrollTop, needed]);
  // Overflow that the engine would show a scroll bar for, while the window can still grow.
  if (needed <= 620 && scroll.scrollHeight > scroll.clientHeight && getComputedStyle(scroll).overflowY !== 'hidden')
    drv.bars.push(needed);
};
new MutationObserver(check).observe(document.body, { subtree: true, childList: true, characterData: true });
document.addEventListener('scroll', check, true);
return true;
"""


def test_streamed_answer_grows_the_card_without_gaps(compositor):
    with Session(screen=SCREEN, compositor=compositor) as s:
        app, chat, island = overlay(s)
        screen = Screen(s.display)
        page = app.page('chat')
        service_call(s, 'POST', '/__test/config', {'deltaDelayMs': 40})
        queue_one_screenshot(s, page)
        page.eval(WATCH_SCROLL)
        start = s.x.geometry(chat)
        # Every frame looks at the card's left column, below the thumbnail strip while there is one.
        s.x.key('ctrl+Return')
        samples, done = [], False
        deadline = time.monotonic() + 60
        while not done and time.monotonic() < deadline:
            win = s.x.geometry(chat)
            frame = screen.grab(win.x, win.y, win.width, win.height)
            samples.append((win, frame))
            if len(samples) % 10 == 0:
                done = page.eval('return !!document.querySelector(".practice-clear")')
            time.sleep(0.03)  # the sampling rate of an observation, not a wait for something
        assert done, 'the answer did not finish'
        screen.close()

        problems = []
        for i, (win, frame) in enumerate(samples):
            x = win.x + win.width - 40  # clear of the island window, which reaches over the chat's left part
            column = [frame.pixel(x, y) for y in range(win.y, win.y + win.height)]
            card = [c for c in column if luminance(c) < 70 and not near(c, BLACK, 3) and not near(c, DESKTOP, 6)]
            # The card fills the window but for its 6 px inset, the 66 px strip and a row or two
            # the page has not painted yet after a resize.
            if len(card) < min(80, win.height - 90):
                problems.append('frame %d: the card is missing (%d card pixels in %d rows)' % (i, len(card), win.height))
            rows = 0
            for y in range(win.y, win.y + win.height, 2):
                light = sum(1 for xx in range(win.x + 8, win.x + win.width - 8, 10) if luminance(frame.pixel(xx, y)) > 150)
                if light > 0.6 * ((win.width - 16) // 10):
                    rows += 1
            if rows:
                problems.append('frame %d: %d light rows where the card is' % (i, rows))
            # Without a compositing manager the window shows black where it is transparent and not
            # cut away: rows the window has gained but the page has not painted yet.
            xs = range(win.x + win.width // 2, win.x + win.width - 20, 12)
            black = sum(1 for y in range(win.y, win.y + win.height, 2)
                        if all(near(frame.pixel(xx, y), BLACK, 3) for xx in xs))
            if black:
                problems.append('frame %d: %d black rows in the chat window' % (i, black))
            if problems and len(problems) < 3:
                save(frame, 'stream-%s-%03d' % (compositor, i))
        assert not problems, '\n'.join(problems[:20])
        heights = [w.height for w, _ in samples]
        assert max(heights) > start.height, heights
        hidden = page.eval('return drv.hidden')
        assert hidden == [], 'the first line was scrolled out of view while the window could still grow: %s' % hidden[:5]
        bars = page.eval('return drv.bars')
        assert bars == [], 'a scroll bar showed while the window could still grow: %s' % bars[:5]
        print('%s: %d frames, chat height %d -> %d' % (compositor, len(samples), start.height, heights[-1]), flush=True)


LONG_ANSWER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'fixtures', 'long_answer.md')


def test_scrolling_answer_leaves_the_card_edge_as_it_was(compositor):
    """A long answer in small pieces scrolls the conversation under the card's lower edge, corners and
    shadow. Repaints there are cheap only where the page is opaque; what lies below the conversation
    must look, within the budget, as in the finished window."""
    with open(LONG_ANSWER, encoding='utf-8') as f:
        text = f.read()
    pieces = [text[i:i + 20] for i in range(0, len(text), 20)]
    with Session(screen=SCREEN, compositor=compositor) as s:
        app, chat, island = overlay(s)
        screen = Screen(s.display)
        page = app.page('chat')
        queue_one_screenshot(s, page)
        service_call(s, 'POST', '/__test/script', {'messages': [{'pieces': pieces, 'delayMs': 5}]})
        s.x.key('ctrl+Return')
        samples, done = [], False
        deadline = time.monotonic() + 60
        while not done and time.monotonic() < deadline:
            win = s.x.geometry(chat)
            # The window's lower 20 rows, right of the island, which reaches over the chat's left part.
            frame = screen.grab(win.x + win.width // 2, win.y + win.height - 20, win.width - win.width // 2, 20)
            samples.append((win, frame, time.monotonic()))
            if len(samples) % 10 == 0:
                done = page.eval('return !!document.querySelector(".practice-clear")')
            time.sleep(0.03)  # the sampling rate of an observation, not a wait for something
        assert done, 'the answer did not finish'
        screen.close()

        def edge(win, frame):
            return [frame.pixel(x, y) for y in range(win.y + win.height - 20, win.y + win.height)
                    for x in range(win.x + win.width // 2, win.x + win.width, 2)]
        last_win, last_frame, _ = samples[-1]
        final = edge(last_win, last_frame)
        scrolled = [i for i, (win, _, _) in enumerate(samples) if win == last_win]
        assert len(scrolled) > 10, 'the answer did not scroll long enough to look at: %d frames' % len(scrolled)
        since = None
        for i in scrolled:
            win, frame, at = samples[i]
            if edge(win, frame) == final:
                since = None
                continue
            since = at if since is None else since
            if at - since > BUDGET:
                save(frame, 'edge-%s-%03d' % (compositor, i))
                raise AssertionError("frame %d: the card's lower edge has differed from the finished window's "
                                     'for %.2f s' % (i, at - since))
        print('%s: %d frames at the full height' % (compositor, len(scrolled)), flush=True)


# The chat window's strip as laid out, once every thumbnail has popped in and the window has taken
# the height the page asks for with the strip.
STRIP_LAYOUT = r"""
const strip = document.getElementById('screenshot-strip');
const items = strip ? [...strip.querySelectorAll('.screenshot-item')] : [];
const box = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
const body = document.getElementById('practice-body');
const wanted = Math.max(160, Math.min(620, Math.ceil(body.scrollHeight) + 48 + strip.getBoundingClientRect().height));
const settled = items.length === %d && items.every((el) => getComputedStyle(el).opacity === '1')
  && window.innerHeight === wanted;
return settled && { strip: box(strip), items: items.map(box), card: box(document.querySelector('.chat-panel')) };
"""
CAPTURED = (0xc0, 0x30, 0x30)  # the desktop while the screenshots are taken, so thumbnails show apart from it


def thumbnail_colour(s, chat, compositor):
    """What a thumbnail of the captured desktop shows on the screen: a compositing manager blends the
    chat window, at the opacity the settings give it, with the desktop behind."""
    alpha = (s.x.opacity(chat) or 1.0) if compositor else 1.0
    return tuple(round(a * alpha + b * (1 - alpha)) for a, b in zip(CAPTURED, DESKTOP))


def black_frames(display, box):
    """Keeps the frames that show black in a box of the screen: a window showing pixels it has not
    drawn."""
    return FrameWatch(display, box, lambda frame: frame.count(lambda c: near(c, BLACK, 3), step=2))


def test_thumbnails_stand_above_the_card_with_the_desktop_between(compositor):
    """Thumbnails of the queued screenshots stand in a row above the chat's card, 54 px high, as wide
    as the screen's shape makes them and cut off at the window's edges when seven are wider than it.
    Between and around them the desktop shows, never black, not even for a frame while thumbnails
    come and go; when a send empties the queue, none of them is left on the screen."""
    with Session(screen=SCREEN, compositor=compositor) as s:
        app, chat, island = overlay(s)
        screen = Screen(s.display)
        page = app.page('chat')
        start = s.x.geometry(chat)
        rows = (start.x, start.y, start.width, 80)  # the strip's and the card's top rows
        watches = []
        for n in range(1, 8):
            s.x.set_desktop('#%02x%02x%02x' % CAPTURED)
            with black_frames(s.display, rows) as watch:
                queue_one_screenshot(s, page, n)
                # Until the new thumbnail has popped in and joined the window's shape.
                wait_until(lambda: page.eval(STRIP_LAYOUT.replace('=== %d', '>= %d') % n), 20,
                           what='thumbnail %d popped in' % n)
            watches.append(watch)
            s.x.set_desktop('#%02x%02x%02x' % DESKTOP)
            if n not in (1, 7):
                continue
            layout = wait_until(lambda: page.eval(STRIP_LAYOUT % n), 20, what='%d thumbnails popped in' % n)
            win = s.x.geometry(chat)
            strip = [round(v) for v in layout['strip']]
            card_top = round(layout['card'][1])
            items = [[round(v) for v in item] for item in layout['items']]
            # Above the card, each 54 px high with a border around an image at most 120 px wide; seven
            # reach past the window's sides.
            assert strip[1] == 0 and strip[3] + 6 == card_top, (strip, card_top)
            assert all(b - t == 54 and r - l <= 122 for (l, t, r, b) in items), items
            assert n < 7 or (items[0][0] < 0 and items[-1][2] > win.width), items

            def faults():
                thumbnail = thumbnail_colour(s, chat, compositor)
                frame = screen.grab(win.x, win.y, win.width, win.height)
                inside = lambda x, y, m: any(l - m <= x < r + m and t - m <= y < b + m for (l, t, r, b) in items)
                bad = []
                for y in range(strip[1], strip[3]):
                    for x in range(0, win.width, 2):
                        c = frame.pixel(win.x + x, win.y + y)
                        if inside(x, y, -5) and not near(c, thumbnail, 24):
                            bad.append(('thumbnail', x, y, c))
                        elif not inside(x, y, 2) and not near(c, DESKTOP, 3):
                            bad.append(('between', x, y, c))
                x = win.width - 40
                card = [frame.pixel(win.x + x, win.y + y) for y in range(card_top + 2, win.height - 8)]
                bad += [('card', x, y, c) for y, c in zip(range(card_top + 2, win.height - 8), card)
                        if luminance(c) > 70 or near(c, DESKTOP, 6)]
                black = frame.count(lambda c: near(c, BLACK, 3), step=2)
                if black:
                    bad.append(('black pixels', black))
                return bad, frame
            # The desktop has just changed colour back: allow the screen the frame that shows it.
            try:
                wait_until(lambda: not faults()[0], 5, what='the strip drawn')
            except AssertionError:
                bad, frame = faults()
                save(frame, 'strip%d-%s' % (n, compositor))
                raise AssertionError('%d thumbnails: %d wrong pixels, e.g. %s' % (n, len(bad), bad[:5]))
            save(screen.grab(win.x, win.y, win.width, win.height), 'strip%d-%s' % (n, compositor))

        frames = []

        def clean():
            win = s.x.geometry(chat)
            thumbnail = thumbnail_colour(s, chat, compositor)
            # The row's old place, past the window's sides to the screen's edge.
            frames.append(screen.grab(win.x - 100, win.y, SCREEN[0] - win.x + 100, 80))
            return not frames[-1].count(lambda c: near(c, thumbnail, 24) or near(c, BLACK, 3), step=2)
        with black_frames(s.display, rows) as watch:
            s.x.key('ctrl+Return')
            wait_until(lambda: page.eval('return !document.getElementById("screenshot-strip")'), 30,
                       what='the send to empty the queue')
            try:
                wait_until(clean, BUDGET, interval=0.01, what='the thumbnails to leave the screen within 100 ms')
            finally:
                save(frames[-1], 'strip-sent-%s' % compositor)
                screen.close()
            # Until the card has taken the strip's place.
            wait_until(lambda: page.eval('return document.querySelector(".chat-panel").getBoundingClientRect().top')
                       == 6, 10, what='the card at the top')
        watches.append(watch)
        for i, w in enumerate(watches):
            if w.faults:
                save(w.first, 'strip-black-%s' % compositor)
            assert not w.faults, '%s: %d of %d frames show black' % (
                'the send' if i == 7 else 'thumbnail %d' % (i + 1), len(w.faults), w.frames)
        print('%s: %d frames watched, none black' % (compositor, sum(w.frames for w in watches)), flush=True)


def each_compositor(test):
    def run():
        for kind in COMPOSITORS:
            print('-- %s' % (kind or 'no compositing manager'), flush=True)
            test(kind)
    run.__name__ = test.__name__
    return run


if __name__ == '__main__':
    main([each_compositor(t) for t in (test_collapsed_panel_leaves_nothing_behind,
                                       test_cleared_answer_leaves_nothing_behind,
                                       test_streamed_answer_grows_the_card_without_gaps,
                                       test_scrolling_answer_leaves_the_card_edge_as_it_was,
                                       test_thumbnails_stand_above_the_card_with_the_desktop_between)])
