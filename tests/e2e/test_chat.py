"""The chat window end to end: signed in, Ctrl+2 captures the screen, Ctrl+Enter sends it, the answer
streams into the chat window, which grows, and the screenshot file goes at the first answer text."""

import base64
import glob
import json
import os
import struct
import threading
import urllib.request

from harness import COMPOSITORS, Session, main, wait_until
from test_windows import outer_geometry, window_json


def service_call(s, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(s.service_url + path, data=data, method=method,
                                 headers={'content-type': 'application/json'} if data else {'content-length': '0'})
    with urllib.request.urlopen(req, timeout=10) as res:
        return json.loads(res.read() or b'null')


def sign_in(s, app):
    """Signs in through the service's device flow, stores the session as the login page would and
    lets the gate open the overlay."""
    started = service_call(s, 'POST', '/auth/desktop/start')
    done = service_call(s, 'POST', '/auth/desktop/poll', {'id': started['id'], 'secret': started['secret']})
    entry = json.dumps({'state': {'token': done['token'], 'account': done['account']}, 'version': 2})
    app.page('login').eval('localStorage.setItem("quorvane-auth", %s); return await bridge.invoke("advance_after_auth", {});'
                           % json.dumps(entry))
    return done['token']


def jpeg_size(data):
    """(width, height) from the first start-of-frame marker of a JPEG."""
    assert data[:2] == b'\xff\xd8', 'not a JPEG'
    i = 2
    while i < len(data):
        marker, length = data[i + 1], struct.unpack('>H', data[i + 2:i + 4])[0]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            height, width = struct.unpack('>HH', data[i + 5:i + 9])
            return width, height
        i += 2 + length
    raise AssertionError('no frame header in the JPEG')


# The answer, in pieces as the service streams them; the service then holds the stream open until
# the test releases it, so "before the end of the answer" is a state the test controls.
ANSWER = ['## Thoughts\n', '- Restate the problem and confirm the input size.\n',
          '- A hash map of seen values makes it one pass.\n\n', '## Code\n```python\n',
          'def two_sum(nums, target):\n', '    seen = {}\n', '    for i, x in enumerate(nums):\n',
          '        if target - x in seen:\n', '            return seen[target - x], i\n',
          '        seen[x] = i\n', '```\n\n', '## Complexity\n', '- Time: O(n).\n', '- Space: O(n).']

# The height the chat page asks its window for, from what it shows now.
WANTED_HEIGHT_JS = r"""
const body = document.getElementById('practice-body');
const strip = document.getElementById('screenshot-strip');
const h = Math.ceil(body.scrollHeight) + 48 + (strip ? strip.getBoundingClientRect().height : 0);
return Math.max(160, Math.min(620, h));
"""


class HeightLog:
    """Follows the chat window's height from outside, noting every height it takes."""

    def __init__(self, x, window):
        self.x, self.window = x, window
        self.heights = [x.geometry(window).height]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            h = self.x.geometry(self.window).height
            if h != self.heights[-1]:
                self.heights.append(h)
            self._stop.wait(0.005)

    def stop(self):
        self._stop.set()
        self._thread.join()

    # Stopped before the session tears the window down, so a failure reads as itself.
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


# What the chat page shows, for a failure message: its error line, its status line and its queue.
CHAT_STATE_JS = r"""
const text = (sel) => { const el = document.querySelector(sel); return el ? el.innerText : null; };
return { error: text('.practice-error'), status: text('.practice-status'),
         thumbnails: document.querySelectorAll('#screenshot-strip img').length,
         answer: (text('.answer-live') || '').slice(0, 80) };
"""


def wait_or_tell(page, predicate, deadline, what):
    """wait_until, with what the chat page shows in the failure."""
    try:
        return wait_until(predicate, deadline, what=what)
    except AssertionError as e:
        raise AssertionError('%s; the chat page shows %s' % (e, page.eval(CHAT_STATE_JS))) from None


def test_screenshot_answer_streams_into_the_growing_chat_window(s):
    s.start_service()
    app = s.start_app(driver=True)
    app.wait_pages()
    sign_in(s, app)
    chat = wait_until(lambda: s.x.window_by_label(app.pid, 'chat', mapped=True), 20, what='chat window shown')
    page = app.page('chat')
    wait_until(lambda: page.eval('return !!document.getElementById("practice-body")'), 20, what='chat page ready')
    # The invitation asks for its height once the page has laid out.
    start_height = wait_until(lambda: s.x.geometry(chat).height if s.x.geometry(chat).height >= 160 else None, 10)
    service_call(s, 'POST', '/__test/script', {'messages': [{'pieces': ANSWER, 'hold': True}]})
    shots = os.path.join(s.data_dir, 'screenshots')

    s.x.key('ctrl+2')
    files = wait_until(lambda: glob.glob(os.path.join(shots, 'screenshot_*.jpg')), 20, what='screenshot file')
    assert len(files) == 1, files
    wait_until(lambda: page.eval('return document.querySelectorAll("#screenshot-strip img").length') == 1, 10,
               what='thumbnail in the strip')

    with HeightLog(s.x, chat) as heights:
        s.x.key('ctrl+Return')
        # The file goes with the first answer text, while the service still holds the answer open.
        wait_or_tell(page, lambda: not os.path.exists(files[0]), 20, 'screenshot file deleted')
        assert page.eval('return !!document.querySelector(".practice-status")'), 'answer already finished'
        assert page.eval('return document.getElementById("screenshot-strip") === null')

        service_call(s, 'POST', '/__test/release')
        wait_or_tell(page, lambda: page.eval('return !document.querySelector(".practice-status")'), 60,
                     'answer finished')
        text = page.eval('return document.querySelector(".answer-live").innerText')
        assert 'Thoughts (Say to interviewer)' in text and 'seen[x] = i' in text and 'Space: O(n).' in text, text

        # The window ends exactly as tall as the finished answer asks for.
        wanted = page.eval(WANTED_HEIGHT_JS)
        wait_until(lambda: s.x.geometry(chat).height == wanted, 20, what='the chat window to be %d high' % wanted)
    assert wanted != start_height, (start_height, wanted)
    assert all(160 <= h <= 620 for h in heights.heights), heights.heights
    print('chat height %d -> %d in %d steps' % (start_height, wanted, len(heights.heights) - 1), flush=True)

    # One Messages request with one JPEG of the whole screen and the preference headers.
    logged = [r for r in service_call(s, 'GET', '/__test/requests')['requests']
              if r['path'] == '/v1/messages' and r['method'] == 'POST']
    assert len(logged) == 1, 'expected one Messages request, got %d' % len(logged)
    assert logged[0]['query'] == {'beta': 'true'}, logged[0]['query']
    body = logged[0]['body']
    assert body['model'] == 'claude-haiku-4-5' and body['max_tokens'] == 8192 and 'system' not in body, sorted(body)
    content = body['messages'][0]['content']
    assert [c['type'] for c in content] == ['image', 'text'], [c['type'] for c in content]
    assert content[1]['text'] == 'Solve the interview question shown in this screenshot.'
    assert content[0]['source']['media_type'] == 'image/jpeg'
    # The service logs a screenshot by its size and its first 4 KiB, which hold the frame header.
    data = content[0]['source']['data']
    assert data['bytes'] > 4096, data['bytes']
    assert jpeg_size(base64.b64decode(data['head'])) == s.screen
    headers = logged[0]['headers']
    for name, value in (('x-quorvane-session', '[redacted]'), ('x-quorvane-kind', 'explain'),
                        ('x-quorvane-mode', 'coding'), ('x-quorvane-language', 'python'),
                        ('x-quorvane-answer-language', 'English')):
        assert headers.get(name) == value, (name, headers.get(name))
    assert 'x-quorvane-custom-prompt' not in headers

    shot = os.environ.get('QUORVANE_E2E_SHOT', os.path.join(s.tmp, 'chat-answer.png'))
    s.x.run('import', '-window', str(chat), shot)
    print('chat window screenshot: %s' % shot, flush=True)


def element_on_screen(s, app, label, selector):
    """Screen position of the centre of the first element the selector finds in the window's page."""
    rect = app.page(label).eval('''
        const r = document.querySelector(%s).getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    ''' % json.dumps(selector))
    win = s.x.geometry(s.x.window_by_label(app.pid, label, mapped=True))
    return win.x + int(rect['x']), win.y + int(rect['y'])


def brisk_drag(s, app, label, selector, dx, dy):
    """Presses on the element and moves the pointer by (dx, dy) in one relative warp, as `xdotool
    mousedown 1; xdotool mousemove_relative` does, before the page can have answered the press; the
    window must follow that one motion before the release."""
    window = s.x.window_by_label(app.pid, label, mapped=True)
    before = s.x.geometry(window)
    x, y = element_on_screen(s, app, label, selector)
    s.x.move_pointer(x, y)
    moved_by = lambda: (lambda g: (g.x - before.x, g.y - before.y))(s.x.geometry(window))
    s.x.run('xdotool', 'mousedown', '1')
    try:
        s.x.run('xdotool', 'mousemove_relative', '--', str(dx), str(dy))
        wait_until(lambda: moved_by() == (dx, dy), 10,
                   what='the %s window to move by %r (it moved by %r)' % (label, (dx, dy), moved_by()))
    finally:
        s.x.run('xdotool', 'mouseup', '1')
    assert moved_by() == (dx, dy), moved_by()


def check_drag_regions(kind):
    with Session(compositor=kind) as s:
        s.start_service()
        app = s.start_app(driver=True)
        app.wait_pages()
        wait_until(lambda: s.x.window_by_label(app.pid, 'login', mapped=True), 20, what='the login window')
        for selector in ('h1', '.gate-drag'):
            brisk_drag(s, app, 'login', selector, -30, 25)

        sign_in(s, app)
        page = app.page('chat')
        wait_until(lambda: s.x.window_by_label(app.pid, 'chat', mapped=True), 20, what='chat window shown')
        service_call(s, 'POST', '/__test/script', {'messages': [{'pieces': ANSWER}]})
        s.x.key('ctrl+2')
        wait_until(lambda: page.eval('return document.querySelectorAll("#screenshot-strip img").length') == 1, 20,
                   what='thumbnail in the strip')
        s.x.key('ctrl+Return')
        wait_or_tell(page, lambda: page.eval(
            'return !!document.querySelector(".answer-live") && !document.querySelector(".practice-status")'), 60,
            'the answer')
        # The motion ends on the answer's first heading, whose text a selection begun on the grip would take.
        # Again and again: a press after a move must move the window as the first one did.
        for _ in range(3):
            brisk_drag(s, app, 'chat', '.chat-grip', -30, 25)
            assert page.eval('return getSelection().toString();') == ''
        # Where the drags left the window is where the next start puts it.
        chat = outer_geometry(s, s.x.window_by_label(app.pid, 'chat', mapped=True))
        wait_until(lambda: window_json(s).get('chatBounds') == {'x': chat.x, 'y': chat.y}, 10,
                   what='the place the drags left, %r, to be saved' % chat)


def test_a_brisk_drag_moves_the_window_by_the_motion_and_selects_nothing():
    for kind in COMPOSITORS:
        check_drag_regions(kind)


if __name__ == '__main__':
    main([test_screenshot_answer_streams_into_the_growing_chat_window,
          test_a_brisk_drag_moves_the_window_by_the_motion_and_selects_nothing])
