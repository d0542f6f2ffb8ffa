#!/usr/bin/env python3
"""quorvane-service under hostile local load: the figures of its memory budget, its JSON reader and
its connection handling, each beside a reference measured in the same run.

    python3 bench/service_load.py [--bin build/service/quorvane-service] [--only json,memory,connections,slowloris]

json: the time to answer an array of 320,000 empty objects (0.96 MB), a 32 MiB array of them and a
32 MiB object of distinct keys, beside a flat string body of the same size (the reference).
memory: eight concurrent 32 MiB bodies of "[" and eight of one long string, to a service without
--test: how many were admitted, how many got 503, and the service's peak resident memory (VmHWM)
beside its resident memory at rest.
connections: 1,100 kept-alive holders sending a request every 25 s and 2,000 idle connections that
reconnect whenever dropped, then ten probes: each probe's time to its answer, beside the same probe
on the quiet service. slowloris: 2,000 clients each sending a header line a second, reconnecting
when dropped, and the same ten probes.
"""

import argparse
import asyncio
import http.client
import json
import os
import re
import resource
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MiB = 1024 * 1024


class Service:
    def __init__(self, binary, test=True):
        self.test = test
        self.proc = subprocess.Popen([binary, "--port", "0", *(["--test"] if test else [])], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        self.port = int(re.search(r"127\.0\.0\.1:(\d+)", line).group(1))

    def status_kb(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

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
    for name, body in (("'[' x 32 MiB", b"[" * (32 * MiB)), ("one 32 MiB string", b'"' + b"a" * (32 * MiB - 2) + b'"')):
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


async def bench_connections(svc, holders=1100, idle=2000, probes=10, slow=False):
    port = svc.port
    request = f"GET /config HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    stop = asyncio.Event()

    def probe():
        start = time.monotonic()
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("GET", "/config")
            ok = conn.getresponse().status == 200
            conn.close()
        except OSError:
            ok = False
        return ok, time.monotonic() - start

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "service", "quorvane-service"))
    parser.add_argument("--only", default="json,memory,connections,slowloris")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for part in args.only.split(","):
        # Without --test: the test controls' request log keeps every body it records.
        svc = Service(args.bin, test=part != "memory")
        try:
            if part == "json":
                bench_json(svc)
            elif part == "memory":
                bench_memory(svc)
            elif part == "connections":
                asyncio.run(bench_connections(svc))
            elif part == "slowloris":
                asyncio.run(bench_connections(svc, holders=0, slow=True))
        finally:
            svc.stop()


if __name__ == "__main__":
    sys.exit(main())
