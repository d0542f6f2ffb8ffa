#!/usr/bin/env python3
"""quorvane-service under hostile local load: the figures of its memory budget, its JSON reader and
its connection handling, each beside a reference measured in the same run.

    python3 bench/service_load.py [--bin build/service/quorvane-service] [--reference OTHER_BINARY]
        [--only json,memory,connections,slowloris,streams,refused,floods]

json: the time to answer an array of 320,000 empty objects (0.96 MB), a 32 MiB array of them and a
32 MiB object of distinct keys, beside a flat string body of the same size (the reference).
memory: eight concurrent 32 MiB bodies of "[", eight of one long string and eight Messages
requests whose question is one long string, to a service without --test: how many were admitted,
how many got 503, and the service's peak resident memory (VmHWM) beside its resident memory at rest.
connections: 1,100 kept-alive holders sending a request every 25 s and 2,000 idle connections that
reconnect whenever dropped, then ten probes: each probe's time to its answer, beside the same probe
on the quiet service. slowloris: 2,000 clients each sending a header line a second, reconnecting
when dropped, and the same ten probes.
streams: 8,000 connections each asking for one streamed offline answer after another (paced as
without --test), then ten probes of GET /config: each probe's time to its answer.
refused: 16,000 clients each sending one malformed line and keeping the socket, then a probe: the
service's peak resident memory (VmHWM) above its resident memory at rest, and the probe's time.
floods: four floods from clients without a token, each held (every connection reopened when the
service drops it) while a signed-in user asks, for 12 s and at least ten times, for /config,
/account, a streamed answer, a 20 KB follow-up, a transcription of a 1 s clip and a 30 MiB JSON
body of seven screenshots, to a service without --test: how many of each were answered, how many
got 503, and the service's peak resident memory (VmHWM) above its resident memory at rest.
chunked: 3,300 connections sending GET /config with a chunked body and no chunk, plus 300 sending
nothing; poll: 3,000 sending POST /auth/desktop/poll with Content-Length 4096 and no body byte;
headers: 2,300 each holding 32,700 bytes of unfinished headers; parsed: 2,300 sending that poll's
whole head with 30 KB of filler headers, plus 400 without filler. pipelined: 2,000 connections
pipelining GET /config (64 requests to a write, every reply read) plus 4,000 connections that send
nothing, reconnecting when dropped; starts: 500 pipelining POST /auth/desktop/start plus the same
4,000: each held for 30 s while the signed-in user asks, each on a new connection, at least three
times for /config, /account, a streamed answer (its first event), a 20 KB follow-up and a 1 s
clip: the time to each answer, and the lines the service wrote to standard error over the flood.
`--only floods:parsed` (or another flood's name) runs one.
With --reference, each part runs against that binary too (an older build, say), in the same run.
"""

import argparse
import asyncio
import http.client
import json
import multiprocessing
import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MiB = 1024 * 1024


class Service:
    def __init__(self, binary, test=True, log=None):
        self.test = test
        self.proc = subprocess.Popen([binary, "--port", "0", *(["--test"] if test else [])], stdout=subprocess.PIPE,
                                     stderr=log or subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        self.port = int(re.search(r"127\.0\.0\.1:(\d+)", line).group(1))

    def status_kb(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def settled_kb(self):
        """Resident memory once it has not changed for a second (the speech model loads at start)."""
        last = self.status_kb("VmRSS")
        while True:
            time.sleep(1)
            now = self.status_kb("VmRSS")
            if abs(now - last) < 1024:
                return now
            last = now

    def request(self, method, path, body=None, headers=None, timeout=120):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            res = conn.getresponse()
            return res.status, res.read()
        finally:
            conn.close()

    def token(self):
        _, started = self.request("POST", "/auth/desktop/start", b"")
        started = json.loads(started)
        if not self.test:  # confirmed on the service's own page, as a browser would
            _, page = self.request("GET", f"/device?code={started['userCode']}")
            form = urllib.parse.urlencode({"code": started["userCode"], "action": "confirm",
                                           "token": re.search(rb'name="token" value="([0-9a-f]+)"', page).group(1)})
            self.request("POST", "/device/confirm", form.encode(), {
                "content-type": "application/x-www-form-urlencoded", "origin": f"http://127.0.0.1:{self.port}"})
        _, reply = self.request("POST", "/auth/desktop/poll", json.dumps({"id": started["id"],
                                                                          "secret": started["secret"]}).encode(),
                                {"content-type": "application/json"})
        return json.loads(reply)["token"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def timed(fn):
    start = time.monotonic()
    result = fn()
    return time.monotonic() - start, result


def bench_json(svc):
    session = {"x-quorvane-session": svc.token(), "content-type": "application/json"}
    bodies = [
        ("320,000 empty objects", b"[" + b",".join([b"{}"] * 320000) + b"]", "/__test/script", {}),
        ("32 MiB of empty objects", b"[" + b",".join([b"{}"] * (32 * MiB // 3 - 1)) + b"]", "/v1/messages", session),
    ]
    keys = b"{" + b",".join(b'"%d":0' % i for i in range(3_000_000)) + b"}"
    bodies.append(("32 MiB object of distinct keys", keys[: keys.rindex(b",", 0, 32 * MiB - 2)] + b"}",
                   "/v1/messages", session))
    print("JSON bodies (time to the answer; reference: a flat string body of the same size)")
    for name, body, path, headers in bodies:
        reference = b'"' + b"a" * (len(body) - 2) + b'"'
        ref_time, (ref_status, _) = timed(lambda: svc.request("POST", path, reference,
                                                              {"content-type": "application/json", **headers}))
        took, (status, _) = timed(lambda: svc.request("POST", path, body, {"content-type": "application/json", **headers}))
        print(f"  {name:34} {len(body) / MiB:6.2f} MiB  {status}  {took:6.3f} s   reference {ref_status} "
              f"{ref_time:6.3f} s   ratio {took / ref_time:6.1f}")


def bench_memory(svc):
    token = svc.token()
    print(f"Concurrent 32 MiB bodies (resident at rest {svc.status_kb('VmRSS') / 1024:.0f} MB)")
    question = b'{"model":"m","max_tokens":5,"messages":[{"role":"user","content":"'
    question += b"a" * (32 * MiB - len(question) - 4) + b'"}]}'
    for name, body in (("'[' x 32 MiB", b"[" * (32 * MiB)), ("one 32 MiB string", b'"' + b"a" * (32 * MiB - 2) + b'"'),
                       ("a 32 MiB question", question)):
        statuses = []

        def send():
            try:
                sock = socket.create_connection(("127.0.0.1", svc.port), timeout=120)
                sock.sendall(f"POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:{svc.port}\r\n"
                             f"Content-Type: application/json\r\nx-quorvane-session: {token}\r\n"
                             f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode())
                try:
                    sock.sendall(body)
                except OSError:
                    pass  # refused before the body was read
                res = http.client.HTTPResponse(sock)
                res.begin()
                statuses.append(res.status)
                sock.close()
            except OSError as e:
                statuses.append(str(e))

        threads = [threading.Thread(target=send) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(0.5)
        print(f"  {name:20} statuses {sorted(statuses, key=str)}  peak so far {svc.status_kb('VmHWM') / 1024:.0f} MB"
              f"  resident after {svc.status_kb('VmRSS') / 1024:.0f} MB")


def probe_config(port, timeout=30):
    """GET /config on a new connection: whether it was answered with 200, and how long it took."""
    start = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        conn.request("GET", "/config")
        ok = conn.getresponse().status == 200
        conn.close()
    except OSError:
        ok = False
    return ok, time.monotonic() - start


async def bench_connections(svc, holders=1100, idle=2000, probes=10, slow=False):
    port = svc.port
    request = f"GET /config HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    stop = asyncio.Event()

    def probe():
        return probe_config(port, timeout=5)

    quiet = [probe()[1] for _ in range(5)]

    async def holder():
        while not stop.is_set():
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                while not stop.is_set():
                    writer.write(request)
                    await writer.drain()
                    head = await reader.readuntil(b"\r\n\r\n")
                    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
                    await reader.readexactly(length)
                    try:
                        await asyncio.wait_for(stop.wait(), 25)
                    except asyncio.TimeoutError:
                        pass
                writer.close()
            except (OSError, asyncio.IncompleteReadError):
                await asyncio.sleep(0.1)

    async def idler():
        while not stop.is_set():
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                if slow:  # a header line a second, never the end of the headers
                    writer.write(b"GET /config HTTP/1.1\r\n")
                    line = 0
                    while not reader.at_eof() and not stop.is_set():
                        writer.write(b"x-slow-%d: 1\r\n" % line)
                        await writer.drain()
                        line += 1
                        try:
                            await asyncio.wait_for(reader.read(1), 1)
                        except asyncio.TimeoutError:
                            pass
                else:
                    await reader.read(1)  # until the service drops it
                writer.close()
            except OSError:
                await asyncio.sleep(0.1)

    tasks = [asyncio.create_task(holder()) for _ in range(holders)]
    tasks += [asyncio.create_task(idler()) for _ in range(idle)]
    await asyncio.sleep(3)
    results = []
    loop = asyncio.get_running_loop()
    for _ in range(probes):
        results.append(await loop.run_in_executor(None, probe))
        await asyncio.sleep(1)
    stop.set()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    served = [t for ok, t in results if ok and t <= 1.0]
    kind = "slowloris" if slow else "idle"
    print(f"Connections: {holders} kept-alive holders + {idle} {kind} reconnecting; probes answered within 1 s: "
          f"{len(served)} of {probes}; slowest {max(t for _, t in results):.3f} s; quiet probe "
          f"{min(quiet) * 1000:.1f} ms; peak service memory {svc.status_kb('VmHWM') / 1024:.0f} MB")


async def bench_streams(svc, clients=8000, probes=10):
    port = svc.port
    body = json.dumps({"model": "m", "max_tokens": 64, "stream": True,
                       "messages": [{"role": "user", "content": "Explain binary search."}]}).encode()
    request = (f"POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
               f"x-quorvane-kind: explain\r\nx-quorvane-session: {svc.token()}\r\n"
               f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    stop = asyncio.Event()
    answered = [0]

    async def streamer():
        while not stop.is_set():
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20)
                while not stop.is_set():
                    writer.write(request)
                    await writer.drain()
                    tail = b""
                    while not tail.endswith(b"\r\n0\r\n\r\n"):
                        data = await reader.read(65536)
                        if not data:
                            raise ConnectionError("closed")
                        tail = (tail + data)[-16:]
                    answered[0] += 1
                writer.close()
            except (OSError, ConnectionError):
                await asyncio.sleep(0.1)

    tasks = [asyncio.create_task(streamer()) for _ in range(clients)]
    start = time.monotonic()
    await asyncio.sleep(5)
    loop = asyncio.get_running_loop()
    results = []
    for _ in range(probes):
        results.append(await loop.run_in_executor(None, probe_config, port))
        await asyncio.sleep(1)
    stop.set()
    rate = answered[0] / (time.monotonic() - start)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    times = sorted(t for ok, t in results if ok)
    print(f"Streams: {clients} connections looping streamed answers; probes answered within 1 s: "
          f"{sum(1 for ok, t in results if ok and t <= 1.0)} of {probes}; median "
          f"{times[len(times) // 2] if times else float('nan'):.3f} s; slowest {max(t for _, t in results):.3f} s; "
          f"{rate:.0f} answers streamed a second")


async def bench_refused(svc, clients=16000):
    port = svc.port
    rest = svc.status_kb("VmRSS")
    writers = []

    async def client():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(b"X\r\n\r\n")
            await writer.drain()
            writers.append(writer)
        except OSError:
            pass

    start = time.monotonic()
    for i in range(0, clients, 500):
        await asyncio.gather(*(client() for _ in range(min(500, clients - i))))
    arrived = time.monotonic() - start
    loop = asyncio.get_running_loop()
    ok, took = await loop.run_in_executor(None, probe_config, port)
    await asyncio.sleep(2)
    print(f"Refused: {len(writers)} clients each sending one malformed line and keeping the socket "
          f"(all arrived in {arrived:.1f} s); peak service memory {(svc.status_kb('VmHWM') - rest) / 1024:.0f} MB "
          f"above {rest / 1024:.0f} MB at rest; probe {'answered' if ok else 'NOT answered'} in {took:.3f} s")
    for writer in writers:
        writer.close()


def flood_requests(port):
    """Each flood: [(connections, what each sends before it holds)]."""
    host = f"Host: 127.0.0.1:{port}\r\n"
    chunked = f"GET /config HTTP/1.1\r\n{host}Transfer-Encoding: chunked\r\n\r\n".encode()
    poll = (f"POST /auth/desktop/poll HTTP/1.1\r\n{host}Content-Type: application/json\r\n"
            f"Content-Length: 4096\r\n\r\n").encode()
    # Past 32,256 bytes a buffer that doubles would take 64 KiB; within the 32 KiB header limit.
    headers = f"GET /config HTTP/1.1\r\n{host}".encode()
    headers += b"".join(b"x-filler-%02d: %s\r\n" % (i, b"a" * 1000) for i in range(40))
    headers = headers[:32700]
    # Whole heads with 30 KB of filler headers, parsed and held while their body never comes.
    parsed = poll.replace(b"\r\n\r\n", b"\r\n" + b"".join(b"x-filler-%02d: %s\r\n" % (i, b"a" * 1000)
                                                          for i in range(30)) + b"\r\n")
    return {"chunked": [(3300, chunked), (300, b"")], "poll": [(3000, poll)], "headers": [(2300, headers)],
            "parsed": [(2300, parsed), (400, poll)]}


def screenshots_body(size=30 * MiB):
    """A Messages body of seven screenshots in Base64, `size` bytes in all."""
    each = (size - 400) // 7
    blocks = [{"type": "image", "source": {"type": "base64", "media_type": "image/jpeg",
                                           "data": "/9j/" + "A" * (each - 4)}} for _ in range(7)]
    blocks.append({"type": "text", "text": "Explain what is on the screen."})
    return json.dumps({"model": "m", "max_tokens": 64, "messages": [{"role": "user", "content": blocks}]}).encode()


def one_second_clip():
    """A transcription form with 1 s of 16 kHz mono silence."""
    samples = b"\x00\x00" * 16000
    clip = (b"RIFF" + (36 + len(samples)).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little")
            + (1).to_bytes(2, "little") + (1).to_bytes(2, "little") + (16000).to_bytes(4, "little")
            + (32000).to_bytes(4, "little") + (2).to_bytes(2, "little") + (16).to_bytes(2, "little")
            + b"data" + len(samples).to_bytes(4, "little") + samples)
    boundary = "benchboundary"
    form = (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="clip.wav"\r\n'
            f"Content-Type: audio/wav\r\n\r\n").encode() + clip + f"\r\n--{boundary}--\r\n".encode()
    return form, f"multipart/form-data; boundary={boundary}"


def user_probes(port, token, large, took=None):
    """The signed-in user's six requests (the 30 MiB one only with `large`), each on a new
    connection: {kind: status or error text}; `took` gets each one's seconds to its answer."""
    session = {"x-quorvane-session": token}
    small = json.dumps({"model": "m", "max_tokens": 64, "stream": True,
                        "messages": [{"role": "user", "content": "Explain binary search."}]}).encode()
    follow_up = json.dumps({"model": "m", "max_tokens": 64, "stream": True,
                            "messages": [{"role": "user", "content": "Earlier answer. " * 1250}]}).encode()
    clip, clip_type = one_second_clip()
    out = {}
    for kind, method, path, body, headers in (
            ("/config", "GET", "/config", None, session),
            ("/account", "GET", "/account", None, session),
            ("stream", "POST", "/v1/messages?beta=true", small, {**session, "content-type": "application/json"}),
            ("20 KB follow-up", "POST", "/v1/messages?beta=true", follow_up,
             {**session, "content-type": "application/json", "x-quorvane-kind": "follow_up"}),
            ("1 s clip", "POST", "/v1/audio/transcriptions", clip, {**session, "content-type": clip_type}),
            ("30 MiB", "POST", "/v1/messages", large, {**session, "content-type": "application/json"})):
        if kind == "30 MiB" and large is None:
            continue
        start = time.monotonic()
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            conn.request(method, path, body=body, headers=headers)
            res = conn.getresponse()
            if kind in ("stream", "20 KB follow-up"):
                res.read1(65536)  # answered once its first event has come
            else:
                res.read()
            out[kind] = res.status
            conn.close()
        except OSError as e:
            out[kind] = type(e).__name__
        if took is not None:
            took[kind] = time.monotonic() - start
    return out


async def bench_floods(svc, which, rounds=10, least_seconds=12):
    port = svc.port
    token = svc.token()
    large = screenshots_body()
    rest = svc.settled_kb()
    stop = asyncio.Event()
    opened = [0]

    async def holder(prefix):
        while not stop.is_set():
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                opened[0] += 1
                writer.write(prefix)
                await writer.drain()
                while await reader.read(65536):
                    pass  # a refusal, until the service closes the connection
                writer.close()
            except OSError:
                await asyncio.sleep(0.05)

    tasks = [asyncio.create_task(holder(prefix)) for count, prefix in flood_requests(port)[which]
             for _ in range(count)]
    total = len(tasks)
    while opened[0] < total:
        await asyncio.sleep(0.1)
    await asyncio.sleep(1)
    loop = asyncio.get_running_loop()
    statuses = {}
    start = time.monotonic()
    # Past the 5 s in which the service drops a request that never ends, so the flood is reopened.
    while len(statuses.get("/config", [])) < rounds or time.monotonic() - start < least_seconds:
        for kind, status in (await loop.run_in_executor(None, user_probes, port, token, large)).items():
            statuses.setdefault(kind, []).append(status)
    stop.set()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)

    def tally(kind, got):
        others = [s for s in got if s not in (200, 503)]
        return (f"{kind} {got.count(200)}/{len(got)}" + (f" ({got.count(503)} got 503)" if 503 in got else "")
                + (f" others {others}" if others else ""))

    summary = "; ".join(tally(kind, got) for kind, got in statuses.items())
    print(f"Flood {which} ({total} connections, {opened[0] - total} reopened): answered {summary}; "
          f"peak {(svc.status_kb('VmHWM') - rest) / 1024:.0f} MiB above {rest / 1024:.0f} MiB at rest")


def pipeline(port, request, count, opened, stop):
    """In a process of its own: `count` connections, each writing `request` 64 at a time, the next 64
    always sent before the last are answered, and reading every reply, until `stop` is set."""
    batch = request * 64

    async def one():
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        with opened.get_lock():
            opened.value += 1
        due, room = [0], asyncio.Event()
        room.set()

        async def read_replies():
            tail = b""
            while data := await reader.read(1 << 20):
                seen = tail + data  # each reply starts with its status line, and no body holds one
                due[0] -= seen.count(b"HTTP/1.1 ")
                tail = seen[-8:]
                if due[0] < 64:
                    room.set()

        replies = asyncio.create_task(read_replies())
        try:
            while not stop.is_set() and not replies.done():
                try:
                    await asyncio.wait_for(room.wait(), 1)
                except asyncio.TimeoutError:
                    continue
                writer.write(batch)
                due[0] += 64
                if due[0] >= 128:
                    room.clear()
                await writer.drain()
        except OSError:
            pass
        writer.close()
        replies.cancel()

    async def all_of_them():
        await asyncio.gather(*(one() for _ in range(count)), return_exceptions=True)

    asyncio.run(all_of_them())


async def bench_pipelined(svc, which, log, rounds=3, least_seconds=30, processes=4):
    port = svc.port
    token = svc.token()
    method, path, count = {"pipelined": ("GET", "/config", 2000), "starts": ("POST", "/auth/desktop/start", 500)}[which]
    request = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    request = (request + ("Content-Length: 0\r\n" if method == "POST" else "") + "\r\n").encode()
    context = multiprocessing.get_context("fork")
    opened, stop_all = context.Value("i", 0), context.Event()
    procs = [context.Process(target=pipeline, args=(port, request, count // processes, opened, stop_all))
             for _ in range(processes)]
    lines_before = sum(1 for _ in open(log.name, "rb"))
    began = time.monotonic()
    for proc in procs:
        proc.start()
    stop = asyncio.Event()

    async def idler():
        while not stop.is_set():
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                await reader.read(1)  # until the service drops it
                writer.close()
            except OSError:
                await asyncio.sleep(0.05)

    while opened.value < count:
        await asyncio.sleep(0.1)
    idlers = [asyncio.create_task(idler()) for _ in range(4000)]
    await asyncio.sleep(3)
    loop = asyncio.get_running_loop()
    times = {}
    while len(times.get("/config", [])) < rounds or time.monotonic() - began < least_seconds:
        took = {}
        for kind, status in (await loop.run_in_executor(None, user_probes, port, token, None, took)).items():
            times.setdefault(kind, []).append((status, took[kind]))
    stop.set()
    stop_all.set()
    for t in idlers:
        t.cancel()
    await asyncio.gather(*idlers, return_exceptions=True)
    for proc in procs:
        proc.join(60)
        if proc.is_alive():
            proc.kill()
    seconds = time.monotonic() - began
    time.sleep(1.5)  # the count of the last second
    lines = sum(1 for _ in open(log.name, "rb")) - lines_before

    def tally(kind, got):
        took = sorted(t for _, t in got)
        answered = sum(1 for status, _ in got if status == 200)
        return f"{kind} {answered}/{len(got)} answered, median {took[len(took) // 2]:.2f} s, slowest {took[-1]:.2f} s"

    print(f"Flood {which} ({count} connections pipelining {method} {path} + 4000 idle): "
          + "; ".join(tally(kind, got) for kind, got in times.items())
          + f"; {lines} log lines over {seconds:.0f} s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "service", "quorvane-service"))
    parser.add_argument("--reference", help="another build of the service, measured beside --bin")
    parser.add_argument("--only", default="json,memory,connections,slowloris,streams,refused,floods")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # Each flood gets a service of its own, so one's peak is not another's.
    floods = ("chunked", "poll", "headers", "parsed", "pipelined", "starts")
    parts = [f"floods:{which}" if part == "floods" else part for part in args.only.split(",")
             for which in (floods if part == "floods" else (None,))]
    for part in parts:
        for binary in [args.bin] + ([args.reference] if args.reference else []):
            if args.reference:
                print(f"[{binary}]")
            # Without --test: the test controls' request log keeps every body it records, and
            # offline answers are paced only without it.
            log = tempfile.NamedTemporaryFile()
            svc = Service(binary, test=part not in ("memory", "streams") and not part.startswith("floods"), log=log)
            try:
                if part == "json":
                    bench_json(svc)
                elif part == "memory":
                    bench_memory(svc)
                elif part == "connections":
                    asyncio.run(bench_connections(svc))
                elif part == "slowloris":
                    asyncio.run(bench_connections(svc, holders=0, slow=True))
                elif part == "streams":
                    asyncio.run(bench_streams(svc))
                elif part == "refused":
                    asyncio.run(bench_refused(svc))
                elif part in ("floods:pipelined", "floods:starts"):
                    asyncio.run(bench_pipelined(svc, part.split(":")[1], log))
                elif part.startswith("floods:"):
                    asyncio.run(bench_floods(svc, part.split(":")[1]))
            finally:
                svc.stop()
                log.close()


if __name__ == "__main__":
    sys.exit(main())
