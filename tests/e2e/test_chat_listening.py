"""Listening in the chat window end to end: a real sound server, the real program and the local
service. A spoken question played into the speakers becomes a clip, its transcript a follow-up
question, and the answer streams into the chat window. A sound server that stops answering freezes
nothing: the other shortcuts still work, and the chat says what went wrong within the start's time
limit."""

import io
import json
import os
import signal
import subprocess
import tempfile
import time
import urllib.request
import wave

from harness import TimeoutError, main, wait_until
from pulse_server import PulseServer
from test_chat import service_call, sign_in

QUESTION = 'What is the time complexity of binary search?'

# The host's limit for a whole start of recording.
START_LIMIT_S = 5.0
# What a key press needs to reach the host and a page, and a reply to come back, on a busy machine.
PAGE_ROUND_TRIP_S = 2.0


def wav_info(data):
    with wave.open(io.BytesIO(data)) as w:
        return w.getframerate(), w.getnchannels(), w.getnframes() * 1000 // w.getframerate()


def logged(s, path):
    return [r for r in service_call(s, 'GET', '/__test/requests')['requests']
            if r['path'] == path and r['method'] == 'POST']


def status_text(page):
    return page.eval('const el = document.querySelector(".practice-status"); return el ? el.innerText.trim() : null')


def wait_listening(page, app, what='the chat window listening'):
    """Waits for the chat to show "Listening"; a timeout says what the page and the program showed."""
    try:
        wait_until(lambda: status_text(page) == 'Listening', 20, what=what)
    except TimeoutError as err:
        shown = page.eval('const e = document.querySelector(".practice-error"); '
                          'return {status: (document.querySelector(".practice-status") || {}).innerText || null, '
                          'error: e ? e.innerText : null}')
        raise AssertionError('%s; the page shows %r; the program printed:\n%s'
                             % (err, shown, '\n'.join(app.stdout.snapshot()[-20:] + app.stderr.snapshot()[-40:]))) from None


def start_signed_in(s, pulse):
    """The service, and the program on the private sound server, signed in; returns the chat page and the program."""
    s.start_service()
    pulse_env = {k: v for k, v in pulse.env().items() if k.startswith('PULSE_')}
    app = s.start_app(driver=True, env=pulse_env)
    app.wait_pages()
    sign_in(s, app)
    wait_until(lambda: s.x.window_by_label(app.pid, 'chat', mapped=True), 20, what='chat window shown')
    page = app.page('chat')
    wait_until(lambda: page.eval('return !!document.getElementById("practice-body")'), 20, what='chat page ready')
    return page, app


def streamed_answer(page):
    """The answer's text once it has finished streaming."""
    return wait_until(lambda: page.eval('const a = document.querySelector(".answer-live"); '
                                        'return a && !document.querySelector(".practice-status .practice-status__spin") '
                                        '? a.innerText : null'), 30, what='the streamed answer')


def test_spoken_question_is_answered_as_a_follow_up(s):
    spoken = os.path.join(s.tmp, 'question.wav')
    subprocess.run(['espeak-ng', '-v', 'en-us', '-s', '150', '-w', spoken, QUESTION], check=True)
    with open(spoken, 'rb') as f:
        _, _, played_ms = wav_info(f.read())

    with PulseServer() as pulse:
        page, app = start_signed_in(s, pulse)
        service_call(s, 'POST', '/__test/script', {'transcripts': [{'text': QUESTION}]})

        s.x.key('ctrl+3')
        wait_listening(page, app)
        wait_until(lambda: pulse.recording_streams() >= 1, 20, what='a record stream on the sound server')

        player = pulse.play(PulseServer.SPEAKERS, spoken)
        assert player.wait(30) == 0

        clips = wait_until(lambda: logged(s, '/v1/audio/transcriptions'), 30, what='a transcription request')
        form = clips[0]['form']
        assert form['file']['filename'] == 'segment.wav' and form['file']['contentType'] == 'audio/wav', form
        with urllib.request.urlopen(s.service_url + clips[0]['clip'], timeout=10) as res:
            rate, channels, clip_ms = wav_info(res.read())
        assert (rate, channels) == (16000, 1), (rate, channels)
        # The clip holds the sentence with a little lead-in and hang-over, not the whole recording.
        print('played %d ms, clip %d ms' % (played_ms, clip_ms), flush=True)
        assert played_ms - 600 <= clip_ms <= played_ms + 1500, (played_ms, clip_ms)

        asked = wait_until(lambda: logged(s, '/v1/messages'), 30, what='the follow-up request')
        assert len(asked) == 1, 'expected one follow-up request, got %d' % len(asked)
        assert asked[0]['headers']['x-quorvane-kind'] == 'follow_up'
        content = asked[0]['body']['messages'][0]['content']
        assert content == [{'type': 'text', 'text': 'The interviewer said:\n' + QUESTION}], content

        answer = streamed_answer(page)
        assert 'Thoughts (Say to interviewer)' in answer, answer

        s.x.key('ctrl+3')
        wait_until(lambda: status_text(page) is None, 20, what='listening stopped')
        wait_until(lambda: pulse.recording_streams() == 0, 20, what='record streams closed')
        # The answer stays and the follow-up left the chat in live assistance.
        assert page.eval('return document.querySelector(".answer-live").dataset.phase') == 'tutoring'


def test_held_transcription_does_not_stop_the_next_question(s):
    spoken = os.path.join(s.tmp, 'question.wav')
    subprocess.run(['espeak-ng', '-v', 'en-us', '-s', '150', '-w', spoken, QUESTION], check=True)

    with PulseServer() as pulse:
        page, app = start_signed_in(s, pulse)
        # The first clip's transcription never answers; the second is the question.
        service_call(s, 'POST', '/__test/script', {'transcripts': [{'text': 'Never heard.', 'hold': True},
                                                                   {'text': QUESTION}]})
        s.x.key('ctrl+3')
        wait_listening(page, app)
        wait_until(lambda: pulse.recording_streams() >= 1, 20, what='a record stream on the sound server')

        for clips in (1, 2):
            assert pulse.play(PulseServer.SPEAKERS, spoken).wait(30) == 0
            wait_until(lambda: len(logged(s, '/v1/audio/transcriptions')) >= clips, 30, what='transcription %d' % clips)
        assert logged(s, '/v1/messages') == []
        assert status_text(page) == 'Transcribing…', status_text(page)

        # The page gives up on the held one after its time limit and answers the question after it.
        asked = wait_until(lambda: logged(s, '/v1/messages'), 60, what='the follow-up request')
        assert len(asked) == 1, asked
        content = asked[0]['body']['messages'][0]['content']
        assert content == [{'type': 'text', 'text': 'The interviewer said:\n' + QUESTION}], content
        answer = streamed_answer(page)
        assert 'Thoughts (Say to interviewer)' in answer, answer
        wait_listening(page, app, 'still listening, nothing transcribing')

        s.x.key('ctrl+3')
        wait_until(lambda: status_text(page) is None, 20, what='listening stopped')


# Holds the reply of the page's first transcription until the test lets it go, and says when the
# page has applied it: the service's hold would also hold the practice question, which must end
# after the transcript has arrived.
HOLD_FIRST_TRANSCRIPTION_JS = r"""
const original = window.fetch;
let release;
const gate = new Promise((resolve) => { release = resolve; });
const held = { taken: false, arrived: false, applied: false, release: () => release() };
window.__heldTranscription = held;
window.fetch = async (url, init) => {
  const res = await original(url, init);
  if (held.taken || !String(url).endsWith('/v1/audio/transcriptions')) return res;
  held.taken = true;
  held.arrived = true;
  await gate;
  const json = res.json.bind(res);
  // The page routes the transcript in the same task as it reads the reply; a timer runs after that.
  res.json = async () => {
    const value = await json();
    setTimeout(() => { held.applied = true; });
    return value;
  };
  return res;
};
return true;
"""

PRACTICE_QUESTION = ['## Question\n', 'Design a rate limiter for a public API.']
FOLLOW_UP_ANSWER = ['## Thoughts (Say to interviewer)\n', '- Binary search halves the range each step: O(log n).']
SPOKEN_ANSWER = 'I would keep a token bucket per client.'


def message_texts(s):
    return [(r['headers']['x-quorvane-kind'], r['body']['messages'][0]['content'][0]['text'])
            for r in logged(s, '/v1/messages')]


def test_follow_up_heard_while_a_practice_question_streams(s):
    spoken = os.path.join(s.tmp, 'question.wav')
    subprocess.run(['espeak-ng', '-v', 'en-us', '-s', '150', '-w', spoken, QUESTION], check=True)

    with PulseServer() as pulse:
        page, app = start_signed_in(s, pulse)
        service_call(s, 'POST', '/__test/script', {
            'transcripts': [{'text': QUESTION}, {'text': SPOKEN_ANSWER}],
            'messages': [{'pieces': PRACTICE_QUESTION, 'hold': True}, {'pieces': FOLLOW_UP_ANSWER}]})
        assert page.eval(HOLD_FIRST_TRANSCRIPTION_JS) is True
        held = lambda what: page.eval('return window.__heldTranscription.%s' % what)

        # The interviewer speaks while the candidate listens; the transcription is on its way back.
        s.x.key('ctrl+3')
        wait_listening(page, app)
        wait_until(lambda: pulse.recording_streams() >= 1, 20, what='a record stream on the sound server')
        assert pulse.play(PulseServer.SPEAKERS, spoken).wait(30) == 0
        wait_until(lambda: held('arrived'), 30, what='the transcription answered and held in the page')

        # New question: listening stops and the question streams, held open before its end.
        s.x.key('ctrl+4')
        wait_until(lambda: page.eval('const q = document.querySelector(".question-view"); '
                                     'return q ? q.innerText : ""').endswith('Design a rate limiter for a public API.'),
                   30, what='the practice question streaming')
        page.eval('window.__heldTranscription.release(); return null;')
        wait_until(lambda: held('applied'), 20, what='the transcript applied while the question streams')
        assert [kind for kind, _ in message_texts(s)] == ['question'], message_texts(s)

        # The question ends; then the follow-up is answered beside it.
        service_call(s, 'POST', '/__test/release')
        answer = streamed_answer(page)
        assert 'O(log n)' in answer, answer
        assert message_texts(s)[1] == ('follow_up', 'The interviewer said:\n' + QUESTION), message_texts(s)
        shown = page.eval('const q = document.querySelector(".question-view"); '
                          'return {question: q ? q.innerText : null, '
                          'phase: document.querySelector(".answer-live").dataset.phase};')
        assert shown['phase'] == 'answering', shown
        assert shown['question'] is not None and 'Design a rate limiter for a public API.' in shown['question'], shown

        # The candidate's spoken answer is collected for the question, not taken as a follow-up.
        s.x.key('ctrl+3')
        wait_listening(page, app, 'listening for the answer')
        assert pulse.play(PulseServer.SPEAKERS, spoken).wait(30) == 0
        wait_until(lambda: len(logged(s, '/v1/audio/transcriptions')) >= 2, 30, what='the answer transcribed')
        s.x.key('ctrl+5')
        wait_until(lambda: len(message_texts(s)) >= 3, 30, what='the review request')
        kinds = [kind for kind, _ in message_texts(s)]
        assert kinds == ['question', 'follow_up', 'review'], kinds
        review = message_texts(s)[2][1]
        assert review.endswith('<candidate_answer>\n' + SPOKEN_ANSWER + '\n</candidate_answer>'), review
        wait_until(lambda: pulse.recording_streams() == 0, 20, what='record streams closed')


def connections_waiting(pulse):
    """Connections to the sound server's socket, those it has not taken yet included (a stopped
    server takes none, so the count only grows while it is stopped)."""
    with open('/proc/net/unix') as f:
        return sum(1 for line in f if line.rstrip().endswith(' ' + pulse.socket))


def test_hung_sound_server_freezes_nothing(s):
    with PulseServer() as pulse:
        page, app = start_signed_in(s, pulse)
        overlay = [s.x.window_by_label(app.pid, label, mapped=True) for label in ('island', 'chat')]
        shown = lambda: all(s.x.is_mapped(w) for w in overlay)
        assert shown()

        pulse.process.send_signal(signal.SIGSTOP)
        try:
            before = connections_waiting(pulse)
            s.x.key('ctrl+3')
            record_pressed = time.monotonic()
            wait_until(lambda: connections_waiting(pulse) > before, 10,
                       what='the program asking the stopped sound server')

            # Hide and show again while the start still waits: both within a second of the key press.
            for key_press, wanted in ((1, lambda: not any(s.x.is_mapped(w) for w in overlay)), (2, shown)):
                s.x.key('ctrl+1')
                wait_until(wanted, 1.0,
                           what='Ctrl+1 press %d answered within 1 s while the sound server hangs' % key_press)

            error = wait_until(lambda: page.eval('const e = document.querySelector(".practice-error"); '
                                                 'return e ? e.innerText : null'),
                               START_LIMIT_S + PAGE_ROUND_TRIP_S - (time.monotonic() - record_pressed),
                               what='the sound-server error in the chat within the start\'s time limit')
            assert error == 'cannot connect to the sound server: Timeout', error
            assert status_text(page) is None, status_text(page)
        finally:
            pulse.process.send_signal(signal.SIGCONT)

        # Nothing was left recording, and once the server answers again Ctrl+3 records.
        assert pulse.recording_streams() == 0
        s.x.key('ctrl+3')
        wait_listening(page, app, 'listening once the sound server answers again')
        wait_until(lambda: pulse.recording_streams() == 2, 20, what='both record streams on the sound server')
        s.x.key('ctrl+3')
        wait_until(lambda: status_text(page) is None, 20, what='listening stopped')
        wait_until(lambda: pulse.recording_streams() == 0, 20, what='record streams closed')


if __name__ == '__main__':
    main([test_spoken_question_is_answered_as_a_follow_up, test_held_transcription_does_not_stop_the_next_question,
          test_follow_up_heard_while_a_practice_question_streams, test_hung_sound_server_freezes_nothing])
