#!/usr/bin/env python3
"""A long session: screenshot answers one after another, as a user takes them in an interview, and the
web process's anonymous memory (its heaps and the script engine's heap) after each tenth answer. Each
answer replaces the last, so nothing the user sees grows: the memory after answer N should stay where
it was after answer 10 (the goal: at most 15 MiB above it after answer 100). Then Clear answers, and
the figure again.

Each answer is the real road: Ctrl+2 captures the screen into the queue, Ctrl+Enter sends it, the
local service (--test) streams a scripted answer of about 9 KB (a Thoughts list, five fenced Python
blocks with prose around them, two complexity sections) in about 40 pieces 5 ms apart, as a provider
would, and the chat page renders them. The desktop shows a screen full of text, so each screenshot
is a JPEG of about 700 KB (930 KB as base64), not a flat colour's few KB.

Each tenth figure is taken once the memory has held still for 2 s; beside it, the highest figure seen
right after each answer of those ten. The script engine collects its old objects in full only now
and then (about every 25 answers here), so a settled figure may still hold the garbage of many
answers: read the figures in a row, not one alone.

    python3 bench/session_memory.py [--answers 100] [--build build] [--compositor picom]
        [--mode screenshot|short-answer|capture|question]

The other modes tell where memory goes: screenshot answers with a one-line answer; captures cleared
unsent (no request); practice questions (no screenshot) with the same answer.

Also prints the whole tree's CPU while idle before and after the session (goal: at most 1 % of one
core in all), since what a session leaves behind must not keep anything busy either.
"""

import argparse
import os
import random
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))
sys.path.insert(0, os.path.join(ROOT, 'bench'))
from harness import Session, wait_until  # noqa: E402
from cold_start import ANON, cpu_by_process, process_name, pss_by_process, service_call, tree_pids  # noqa: E402

WEB = 'WebKitWebProcess'


def anon_mib(pgid):
    # /proc/PID/comm keeps 15 characters of the name.
    return sum(kib for name, kib in pss_by_process(pgid, ANON).items() if WEB.startswith(name)) / 1024


def settled_anon_mib(pgid, limit=20.0):
    """The web process's anonymous memory once it has held within 0.5 MiB over 2 s (at most `limit` s):
    right after an answer the engine is still collecting and returning pages."""
    end = time.monotonic() + limit
    last = anon_mib(pgid)
    while time.monotonic() < end:
        time.sleep(2)  # the interval the figure must hold still over; not a wait for something
        now = anon_mib(pgid)
        if abs(now - last) < 0.5:
            return now
        last = now
    return last


def answer_text():
    """About 9 KB of Markdown in the shape the chat renders: sections at "## " headings, fenced code."""
    parts = ['## Thoughts\n']
    parts += ['- Point %d: restate the problem, confirm the input sizes and the edge cases before coding.\n' % i
              for i in range(1, 9)]
    parts.append('\n## Code\n')
    for block in range(1, 6):
        parts.append('Step %d keeps a running map of what was seen so far, so every lookup is constant time '
                     'and the whole pass stays linear in the input.\n\n```python\n' % block)
        parts += ['def solve_%d_%d(nums, target):\n    seen = {}\n    for i, x in enumerate(nums):\n'
                  '        if target - x in seen:\n            return seen[target - x], i\n'
                  '        seen[x] = i\n    return None\n\n' % (block, k) for k in range(3)]
        parts.append('```\n\n')
    parts.append('## Time Complexity\n- O(n): one pass over the input, each lookup and insert constant time.\n\n')
    parts.append('## Space Complexity\n- O(n): the map holds at most one entry per element of the input.\n')
    return ''.join(parts)


def pieces(text, count):
    size = -(-len(text) // count)
    return [text[i:i + size] for i in range(0, len(text), size)]


def text_desktop(path, size):
    """A white page with rows of dark word-like marks, written as a binary PPM for hsetroot."""
    w, h = size
    rnd = random.Random(7)
    img = bytearray(b'\xff' * (w * h * 3))
    for top in range(40, h - 30, 22):
        x = 60 + rnd.randrange(0, 120)
        while x < w - 200:
            word = rnd.randrange(20, 90)
            shade = rnd.choice((0x20, 0x30, 0x60, 0x2060c0))
            colour = bytes(((shade >> 16) & 0xff or shade, (shade >> 8) & 0xff or shade, shade & 0xff))
            # Letter-like strokes: columns of varying height, as glyphs of a 12-pixel font.
            for dx in range(word):
                if dx % 7 in (5, 6) or rnd.random() < 0.35:
                    continue
                first = top + (rnd.randrange(0, 5) if rnd.random() < 0.4 else 0)
                for y in range(first, top + 12):
                    at = (y * w + x + dx) * 3
                    img[at:at + 3] = colour
            x += word + rnd.randrange(8, 16)
    with open(path, 'wb') as f:
        f.write(b'P6\n%d %d\n255\n' % (w, h))
        f.write(img)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--answers', type=int, default=100)
    parser.add_argument('--build', default=os.path.join(ROOT, 'build'))
    parser.add_argument('--idle', type=float, default=20.0)
    parser.add_argument('--compositor', default=None)
    parser.add_argument('--pieces', type=int, default=40, help='pieces each answer streams in')
    parser.add_argument('--mode', default='screenshot', choices=('screenshot', 'short-answer', 'capture', 'question'),
                        help='what each round does (see above)')
    parser.add_argument('--delay-ms', type=int, default=5, help='pause before each piece')
    args = parser.parse_args()
    os.environ.setdefault('QUORVANE_BIN', os.path.join(args.build, 'src', 'quorvane'))
    os.environ.setdefault('QUORVANE_SERVICE_BIN', os.path.join(args.build, 'service', 'quorvane-service'))
    from test_chat import sign_in  # noqa: E402

    figures = []
    with Session(screen=(1920, 1080), compositor=args.compositor) as s:
        desktop = os.path.join(s.tmp, 'desktop.ppm')
        text_desktop(desktop, s.screen)
        s.x.run('hsetroot', '-fill', desktop)
        s.start_service()
        app = s.start_app(driver=True)
        app.wait_pages(deadline=60)
        sign_in(s, app)
        page = app.page('chat')
        wait_until(lambda: s.x.window_by_label(app.pid, 'chat', mapped=True), 60, what='the overlay')
        wait_until(lambda: page.eval('return !!document.getElementById("practice-body")'), 30, what='the chat page')
        answer = pieces(answer_text(), args.pieces) if args.mode != 'short-answer' else ['## Thoughts\n', 'one entry per element']
        service_call(s.service_url, 'POST', '/__test/script',
                     {'messages': [{'pieces': answer, 'delayMs': args.delay_ms}] * args.answers})
        shots = os.path.join(s.data_dir, 'screenshots')
        figures.append(('pages loaded', settled_anon_mib(app.pid)))

        def pids():
            out = {}
            for pid in tree_pids(app.pid):
                out.setdefault(process_name(pid), []).append(pid)
            return out
        idle_before = cpu_by_process(pids(), args.idle)

        def answered():
            return sum(1 for r in service_call(s.service_url, 'GET', '/__test/requests')['requests']
                       if r['path'] == '/v1/messages' and r['method'] == 'POST')

        done = 0
        started = time.monotonic()
        peaks = []  # the highest figure seen right after each answer of every ten

        def record(n):
            now = anon_mib(app.pid)
            if (n - 1) % 10 == 0:
                peaks.append(now)
            peaks[-1] = max(peaks[-1], now)
            if n % 10 == 0:
                figures.append(('after answer %d' % n, settled_anon_mib(app.pid)))
                print('  %-18s %7.1f MiB settled, %7.1f MiB the highest right after answers %d-%d  (%.0f s)'
                      % (figures[-1] + (peaks[-1], n - 9, n, time.monotonic() - started)), flush=True)

        last_words = 'return !document.querySelector(".practice-status") && !!%s && %s.innerText.includes("one entry per element")'
        for n in range(1, args.answers + 1):
            if args.mode == 'question':
                s.x.key('ctrl+4')
                wait_until(lambda: answered() >= n and page.eval(
                    'const q = document.querySelector(".question-view"); ' + last_words % ('q', 'q')),
                    60, what='question %d to finish' % n)
                done = n
                record(n)
                continue
            s.x.key('ctrl+2')
            wait_until(lambda: page.eval('return document.querySelectorAll("#screenshot-strip img").length') == 1,
                       30, what='the thumbnail of screenshot %d' % n)
            if args.mode == 'capture':
                s.x.key('ctrl+alt+BackSpace')
                wait_until(lambda: not os.listdir(shots) and
                           page.eval('return !document.getElementById("screenshot-strip")'), 30,
                           what='screenshot %d cleared' % n)
            else:
                s.x.key('ctrl+Return')
                wait_until(lambda: answered() >= n and not os.listdir(shots) and page.eval(
                    'const a = document.querySelector(".answer-live"); ' + last_words % ('a', 'a')),
                    60, what='answer %d to finish' % n)
            done = n
            record(n)
        # Clear answers (Ctrl+/), as the user would between questions.
        s.x.key('ctrl+slash')
        wait_until(lambda: page.eval('return !document.querySelector(".answer-live, .question-view")'), 20,
                   what='the cleared chat')
        figures.append(('cleared', settled_anon_mib(app.pid)))
        idle_after = cpu_by_process(pids(), args.idle)

    print()
    print('web process (%s) anonymous memory over %d rounds of %s, %s:'
          % (WEB, done, args.mode, 'compositing manager ' + args.compositor if args.compositor else 'no compositing manager'))
    for name, mib in figures:
        print('  %-18s %7.1f MiB' % (name, mib))
    if peaks:
        print('  highest right after an answer, by ten answers: %s MiB' % ', '.join('%.0f' % p for p in peaks))
    table = dict(figures)
    if 'after answer 10' in table and 'after answer %d' % done in table:
        growth = table['after answer %d' % done] - table['after answer 10']
        print('  growth from answer 10 to answer %d: %+.1f MiB (goal: at most 15)' % (done, growth))
    # The lowest settled figures of the first and the last third: what stays once the garbage of the
    # answers between two full collections is gone.
    tenths = [mib for name, mib in figures if name.startswith('after answer')]
    if len(tenths) >= 6:
        third = len(tenths) // 3
        early, late = min(tenths[:third + 1]), min(tenths[-third:])
        print('  lowest settled figure, answers 10-%d: %.1f MiB; answers %d-%d: %.1f MiB (%+.1f)'
              % (10 * (third + 1), early, 10 * (len(tenths) - third + 1), done, late, late - early))
    print('CPU while idle for %d s, %% of one core, whole tree: %.2f before the session, %.2f after'
          % (args.idle, sum(idle_before.values()), sum(idle_after.values())))
    for name in sorted(idle_before):
        print('  %-22s %6.2f %6.2f' % (name, idle_before[name], idle_after.get(name, 0)))


if __name__ == '__main__':
    main()
