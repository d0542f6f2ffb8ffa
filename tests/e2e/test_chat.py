"""The chat window end to end: signed in, Ctrl+2 captures the screen, Ctrl+Enter sends it, the answer
streams into the chat window, which grows, and the screenshot file goes at the first answer text."""

import base64
import glob
import json
import os
import struct
import threading
import time
import urllib.request

from harness import main, wait_until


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


# Notes in the chat page when the answer text last changed and when the busy line went away.
WATCH_JS = r"""
drv.streamEnd = null;
drv.lastText = null;
let text = '';
new MutationObserver(() => {
  const answer = document.querySelector('.answer-live');
  if (answer && answer.textContent !== text) {
    text = answer.textContent;
    drv.lastText = Date.now();
  }
  if (!drv.streamEnd && answer && !document.querySelector('.practice-status')) drv.streamEnd = Date.now();
}).observe(document.body, { subtree: true, childList: true, characterData: true });
return true;
"""


class HeightLog:
    """Follows the chat window's height from outside, noting when each change was seen."""

    def __init__(self, x, window):
        self.x, self.window = x, window
        self.changes = [(time.time(), x.geometry(window).height)]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            h = self.x.geometry(self.window).height
            if h != self.changes[-1][1]:
                self.changes.append((time.time(), h))
            self._stop.wait(0.005)

    def stop(self):
        self._stop.set()
        self._thread.join()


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
    page.eval(WATCH_JS)
    # Slow deltas make the first-delta deletion observable while the answer still streams.
    service_call(s, 'POST', '/__test/config', {'deltaDelayMs': 40})
    shots = os.path.join(s.data_dir, 'screenshots')

    s.x.key('ctrl+2')
    files = wait_until(lambda: glob.glob(os.path.join(shots, 'screenshot_*.jpg')), 20, what='screenshot file')
    assert len(files) == 1, files
    wait_until(lambda: page.eval('return document.querySelectorAll("#screenshot-strip img").length') == 1, 10,
               what='thumbnail in the strip')

    heights = HeightLog(s.x, chat)
    s.x.key('ctrl+Return')
    wait_until(lambda: not os.path.exists(files[0]), 20, what='screenshot file deleted')
    # The file went at the first delta, not at the end of the answer.
    assert page.eval('return !!document.querySelector(".practice-status")'), 'answer already finished'
    assert page.eval('return document.getElementById("screenshot-strip") === null')

    wait_until(lambda: page.eval('return drv.streamEnd'), 60, what='answer finished')
    text = page.eval('return document.querySelector(".answer-live").innerText')
    assert 'Thoughts (Say to interviewer)' in text, text

    # The window settles at its final height; time that from the end of the stream.
    wait_until(lambda: time.time() - heights.changes[-1][0] > 1.0, 20, what='chat height to settle')
    heights.stop()
    final = heights.changes[-1][1]
    assert 160 <= final <= 620 and final != start_height, (start_height, heights.changes)
    assert all(160 <= h <= 620 for _, h in heights.changes), heights.changes
    stream_end = page.eval('return drv.streamEnd') / 1000.0
    last_text = page.eval('return drv.lastText') / 1000.0
    print('chat height %d -> %d in %d steps; final height seen %.0f ms after the last answer text was shown '
          '(%.0f ms before the page marked the stream ended)' % (
              start_height, final, len(heights.changes) - 1, (heights.changes[-1][0] - last_text) * 1000,
              (stream_end - heights.changes[-1][0]) * 1000), flush=True)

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
    assert jpeg_size(base64.b64decode(content[0]['source']['data'])) == s.screen
    headers = logged[0]['headers']
    for name, value in (('x-quorvane-session', '[redacted]'), ('x-quorvane-kind', 'explain'),
                        ('x-quorvane-mode', 'coding'), ('x-quorvane-language', 'python'),
                        ('x-quorvane-answer-language', 'English')):
        assert headers.get(name) == value, (name, headers.get(name))
    assert 'x-quorvane-custom-prompt' not in headers

    shot = os.environ.get('QUORVANE_E2E_SHOT', os.path.join(s.tmp, 'chat-answer.png'))
    s.x.run('import', '-window', str(chat), shot)
    print('chat window screenshot: %s' % shot, flush=True)


if __name__ == '__main__':
    main([test_screenshot_answer_streams_into_the_growing_chat_window])
