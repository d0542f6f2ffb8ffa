#!/usr/bin/env python3
"""The service as the program's own web views reach it: a page on the app scheme signs in, streams
an answer with the program's headers (a CORS preflight), reads an exposed retry header and uploads
a clip. Runs the real program under Xvfb through the end-to-end harness."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'e2e'))
from harness import main  # noqa: E402

PAGE_SCRIPT = r'''
const base = %(base)s;
const json = {'content-type': 'application/json'};
const start = await (await fetch(base + '/auth/desktop/start', {method: 'POST'})).json();
const poll = await fetch(base + '/auth/desktop/poll',
  {method: 'POST', headers: json, body: JSON.stringify({id: start.id, secret: start.secret})});
const {token} = await poll.json();
const answer = await fetch(base + '/v1/messages?beta=true', {method: 'POST', headers: {...json,
  'x-quorvane-session': token, 'x-quorvane-kind': 'explain', 'x-quorvane-mode': 'coding',
  'x-api-key': 'placeholder-token-for-relays', 'anthropic-version': '2023-06-01',
  'x-quorvane-custom-prompt': encodeURIComponent('Réponds\nvite'), 'x-quorvane-custom-prompt-encoding': 'percent'},
  body: JSON.stringify({model: 'claude-haiku-4-5', max_tokens: 10, stream: true,
                        messages: [{role: 'user', content: 'Two sum?'}]})});
const frames = (await answer.text()).split('\n\n').filter(Boolean);
const text = frames.map((f) => JSON.parse(f.split('\ndata: ')[1]))
  .filter((d) => d.type === 'content_block_delta').map((d) => d.delta.text).join('');
await fetch(base + '/__test/script', {method: 'POST', headers: json,
  body: JSON.stringify({messages: [{status: 429, retryAfterMs: 5}], transcripts: [{text: 'heard you'}]})});
const limited = await fetch(base + '/v1/messages', {method: 'POST', headers: {...json, 'x-quorvane-session': token},
  body: JSON.stringify({model: 'm', max_tokens: 1, messages: [{role: 'user', content: 'x'}]})});
const wav = new Uint8Array(44 + 320);
wav.set(new TextEncoder().encode('RIFF'), 0); wav.set(new TextEncoder().encode('WAVEfmt '), 8);
new DataView(wav.buffer).setUint32(16, 16, true); new DataView(wav.buffer).setUint16(20, 1, true);
new DataView(wav.buffer).setUint16(22, 1, true); new DataView(wav.buffer).setUint32(24, 16000, true);
new DataView(wav.buffer).setUint16(34, 16, true); wav.set(new TextEncoder().encode('data'), 36);
new DataView(wav.buffer).setUint32(40, 320, true);
const form = new FormData();
form.append('file', new Blob([wav], {type: 'audio/wav'}), 'segment.wav');
form.append('prompt', 'context');
const heard = await fetch(base + '/v1/audio/transcriptions', {method: 'POST', headers: {'x-quorvane-session': token}, body: form});
const logged = (await (await fetch(base + '/__test/requests')).json()).requests;
const sentOrigins = [...new Set(logged.map((r) => r.headers.origin))];
return {origin: location.origin, sentOrigins, answerStatus: answer.status, type: answer.headers.get('content-type'), text,
        limited: limited.status, retryAfterMs: limited.headers.get('retry-after-ms'),
        heard: heard.status, transcript: (await heard.json()).text};
'''


def test_pages_reach_the_service(session):
    session.start_service()
    app = session.start_app(driver=True)
    app.wait_pages(['login'], 60)
    got = app.page('login').eval(PAGE_SCRIPT % {'base': json.dumps(session.service_url)}, 60)
    assert got['origin'].startswith('quorvane'), got
    # What WebKit sends for the app scheme: the one origin the service answers CORS for.
    assert got['sentOrigins'] == ['quorvane://localhost'], got
    assert got['answerStatus'] == 200 and 'text/event-stream' in got['type'], got
    assert '## Thoughts' in got['text'] and '## Code' in got['text'], got
    assert 'Following your instructions: “Réponds vite”' in got['text'], got
    assert (got['limited'], got['retryAfterMs']) == (429, '5'), got
    assert (got['heard'], got['transcript']) == (200, 'heard you'), got


if __name__ == '__main__':
    main([test_pages_reach_the_service])
