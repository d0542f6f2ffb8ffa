#!/usr/bin/env python3
"""Streaming an answer: the same ~9 KB Markdown answer (tests/fixtures/long_answer.md) streamed by the
local service in about 40 and about 2,000 pieces, 5 ms apart, in one run of the program. For each:
the web process's CPU from Ctrl+Enter until the answer is finished on the page, and the delay from the
stream's last piece to the answer's last words on the page.

    python3 bench/stream_render.py [--build build] [--runs 2] [--jit] [--eol crlf]

The last piece's time is the end of the answer's response as the page's resource timing records it
(taken by the network layer, so a busy page does not delay it); the last words' time is when a
mutation observer first sees them in the answer. Both are on the page's clock. Goals: CPU for 2,000
pieces at most 1.5 x that for 40, and the last words at most 0.3 s after the last piece.

--eol streams the answer with "\r\n" (crlf) or lone "\r" (cr) line ends in place of "\n", as some models
write them; the page converts them where it shows the answer.

--jit starts the program with the script engine's optimizing compilers on (the program turns them
off unless the environment says otherwise), for comparing the two; the web process's memory after
the streams is printed as well.
"""

import argparse
import json
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))
sys.path.insert(0, os.path.join(ROOT, 'bench'))
from harness import Session, wait_until  # noqa: E402
from cold_start import ANON, cpu_ticks, pss_by_process, process_name, service_call, tree_pids  # noqa: E402

ANSWER_FILE = os.path.join(ROOT, 'tests', 'fixtures', 'long_answer.md')
DELAY_MS = 5
EOLS = {'lf': '\n', 'crlf': '\r\n', 'cr': '\r'}
WEB_PROCESS = 'WebKitWebProc'  # names are cut to 15 characters

# Watches the answer from before the send: the last words count once the answer has been seen
# without them (the send clears the previous answer first).
WATCH_JS = r"""
performance.setResourceTimingBufferSize(100000);
performance.clearResourceTimings();
const words = %s;
const bench = window.__streamBench = { armed: false, found: null };
const observer = new MutationObserver(() => {
  const el = document.querySelector('.answer-live');
  const has = !!el && el.textContent.includes(words);
  if (!has) bench.armed = true;
  else if (bench.armed) { bench.found = performance.now(); observer.disconnect(); }
});
observer.observe(document.body, { subtree: true, childList: true, characterData: true });
return true;
"""

RESULT_JS = r"""
const bench = window.__streamBench;
const done = bench.found !== null && !document.querySelector('.practice-status');
if (!done) return null;
const ends = performance.getEntriesByType('resource').filter((e) => e.name.includes('/v1/messages'));
return { found: bench.found, streamEnd: ends.length ? ends[ends.length - 1].responseEnd : null,
         text: document.querySelector('.answer-live').innerText };
"""


def cut(text, n):
    """`text` in n pieces of nearly equal length."""
    size = len(text) / n
    return [text[round(i * size):round((i + 1) * size)] for i in range(n)]


def last_words(text):
    return text.strip().splitlines()[-1].strip()[-60:]


def web_pids(app):
    return [p for p in tree_pids(app.pid) if process_name(p).startswith(WEB_PROCESS)]


def stream_once(s, app, page, text, n):
    """(CPU seconds of the web process, seconds from the last piece to the last words, shown text)."""
    hz = os.sysconf('SC_CLK_TCK')
    shots = os.path.join(s.data_dir, 'screenshots')
    s.x.key('ctrl+2')
    wait_until(lambda: page.eval('return document.querySelectorAll("#screenshot-strip img").length') == 1, 20,
               what='the screenshot queued')
    service_call(s.service_url, 'POST', '/__test/script', {'messages': [{'pieces': cut(text, n), 'delayMs': DELAY_MS}]})
    page.eval(WATCH_JS % json.dumps(last_words(text)))
    pids = web_pids(app)
    before = sum(cpu_ticks(p) for p in pids)
    s.x.key('ctrl+Return')
    # Polled slowly: every look runs script in the web process being measured.
    result = wait_until(lambda: page.eval(RESULT_JS), 300, interval=0.5, what='the answer finished on the page')
    cpu = (sum(cpu_ticks(p) for p in pids) - before) / hz
    wait_until(lambda: not os.listdir(shots), 20, what='the screenshot file gone')
    delay = (result['found'] - result['streamEnd']) / 1000 if result['streamEnd'] else float('nan')
    return cpu, delay, result['text']


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', default=os.path.join(ROOT, 'build'))
    parser.add_argument('--runs', type=int, default=2)
    parser.add_argument('--small', type=int, default=40)
    parser.add_argument('--large', type=int, default=2000)
    parser.add_argument('--jit', action='store_true')
    parser.add_argument('--eol', choices=sorted(EOLS), default='lf')
    args = parser.parse_args()
    os.environ.setdefault('QUORVANE_BIN', os.path.join(args.build, 'src', 'quorvane'))
    os.environ.setdefault('QUORVANE_SERVICE_BIN', os.path.join(args.build, 'service', 'quorvane-service'))
    from test_chat import sign_in  # noqa: E402
    with open(ANSWER_FILE, encoding='utf-8') as f:
        text = f.read().replace('\n', EOLS[args.eol])
    env = {'JSC_useDFGJIT': 'true', 'JSC_useFTLJIT': 'true'} if args.jit else {}
    figures = {args.small: [], args.large: []}
    with Session(screen=(1920, 1080)) as s:
        s.start_service()
        app = s.start_app(driver=True, env=env)
        app.wait_pages(deadline=60)
        sign_in(s, app)
        wait_until(lambda: s.x.window_by_label(app.pid, 'chat', mapped=True), 60, what='the overlay')
        page = app.page('chat')
        wait_until(lambda: page.eval('return !!document.getElementById("practice-body")'), 30, what='chat page ready')
        # One unmeasured answer compiles the page's code paths, so the first measured run is not special.
        stream_once(s, app, page, text, args.small)
        texts = {}
        for _ in range(args.runs):
            for n in (args.small, args.large):
                cpu, delay, shown = stream_once(s, app, page, text, n)
                figures[n].append((cpu, delay))
                texts[n] = shown
                print('  %5d pieces: web process CPU %6.2f s, last words %6.3f s after the last piece'
                      % (n, cpu, delay), flush=True)
        anon = sum(v for k, v in pss_by_process(app.pid, ANON).items() if k.startswith(WEB_PROCESS)) / 1024
        pss = sum(v for k, v in pss_by_process(app.pid).items() if k.startswith(WEB_PROCESS)) / 1024
    print()
    print('%s, %d characters with %s line ends, pieces %d ms apart, median of %d runs:'
          % ('optimizing script compilers ON' if args.jit else 'as the program starts', len(text), args.eol.upper(),
             DELAY_MS, args.runs))
    med = {n: (statistics.median(c for c, _ in runs), statistics.median(d for _, d in runs)) for n, runs in figures.items()}
    for n, (cpu, delay) in med.items():
        print('  %5d pieces: web process CPU %6.2f s   last words %6.3f s after the last piece' % (n, cpu, delay))
    ratio = med[args.large][0] / med[args.small][0]
    print('  CPU ratio %d/%d: %.2f (goal <= 1.5)   last words goal <= 0.3 s' % (args.large, args.small, ratio))
    print('  web process after the streams: anonymous %.1f MiB, PSS %.1f MiB' % (anon, pss))
    print('  same text shown for both: %s' % (texts[args.small] == texts[args.large]))


if __name__ == '__main__':
    main()
