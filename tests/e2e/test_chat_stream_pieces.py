"""A long Markdown answer streamed a few characters at a time, as an AI provider sends it, ends in
the chat exactly as the same answer streamed in large pieces, also when its lines end in "\r\n" or
a lone "\r"."""

import os

from harness import main, wait_until
from test_chat import service_call, sign_in

ANSWER_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'fixtures', 'long_answer.md')

SHOWN_JS = r"""
if (document.querySelector('.practice-status')) return null;
const answer = document.querySelector('.answer-live');
return answer ? { text: answer.innerText, html: answer.innerHTML } : null;
"""


def cut(text, n):
    size = len(text) / n
    return [text[round(i * size):round((i + 1) * size)] for i in range(n)]


def streamed(s, page, pieces):
    """What the chat shows once a screenshot's answer, streamed in `pieces`, has ended."""
    s.x.key('ctrl+2')
    wait_until(lambda: page.eval('return document.querySelectorAll("#screenshot-strip img").length') == 1, 20,
               what='the screenshot queued')
    service_call(s, 'POST', '/__test/script', {'messages': [{'pieces': pieces, 'delayMs': 2}]})
    s.x.key('ctrl+Return')
    # The send empties the strip once the first text has arrived, so the answer shown is the new one.
    wait_until(lambda: page.eval('return document.getElementById("screenshot-strip") === null'), 20,
               what='the answer to begin')
    return wait_until(lambda: page.eval(SHOWN_JS), 120, interval=0.2, what='the answer to end')


def test_answer_in_two_thousand_pieces_ends_as_in_forty_whatever_its_line_ends(s):
    with open(ANSWER_FILE, encoding='utf-8') as f:
        text = f.read()
    s.start_service()
    app = s.start_app(driver=True)
    app.wait_pages()
    sign_in(s, app)
    wait_until(lambda: s.x.window_by_label(app.pid, 'chat', mapped=True), 20, what='chat window shown')
    page = app.page('chat')
    wait_until(lambda: page.eval('return !!document.getElementById("practice-body")'), 20, what='chat page ready')

    large = streamed(s, page, cut(text, 40))
    small = streamed(s, page, cut(text, 2000))
    assert 'Thoughts (Say to interviewer)' in large['text'] and 'sorting in place' in large['text'], large['text']
    assert small['text'] == large['text']
    assert small['html'] == large['html']
    # Five highlighted code blocks, each with its copy button.
    assert page.eval('return document.querySelectorAll(".answer-live code.hljs").length') == 5
    assert page.eval('return document.querySelectorAll(".answer-live .code-copy").length') == 5

    # Cut into 2,000 pieces, some "\r\n" falls between two of them.
    for eol in ('\r\n', '\r'):
        other = streamed(s, page, cut(text.replace('\n', eol), 2000))
        assert other['html'] == large['html'], repr(eol)


if __name__ == '__main__':
    main([test_answer_in_two_thousand_pieces_ends_as_in_forty_whatever_its_line_ends])
