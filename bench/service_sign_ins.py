#!/usr/bin/env python3
"""quorvane-service under a flood of sign-ins made by a local process on its own: the service's
resident memory at rest (with the user's own session made), after the flood and at its peak, and
whether the user's session still works.

    python3 bench/service_sign_ins.py [--bin build/service/quorvane-service] [--reference OTHER_BINARY]
        [--sign-ins 100000] [--clients 8]

Each sign-in is the whole road, as a browser and the program would take it, against a service
without --test: start, the confirmation page, its form posted with the service's own Origin, and
the poll. A start the service refuses ends that sign-in there. With --reference, the same flood runs
against that binary too (an older build, say), in the same run.
"""

import argparse
import http.client
import json
import os
import re
import subprocess
import sys
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Service:
    def __init__(self, binary):
        self.proc = subprocess.Popen([binary, "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        self.port = int(re.search(r"127\.0\.0\.1:(\d+)", line).group(1))
        self.origin = f"http://127.0.0.1:{self.port}"

    def mib(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def settled_mib(self, still_for=3.0):
        """Resident memory once it has held still for `still_for` seconds: the speech model loads in the
        background after start."""
        last, since = self.mib("VmRSS"), time.monotonic()
        while time.monotonic() - since < still_for:
            time.sleep(0.25)
            now = self.mib("VmRSS")
            if abs(now - last) > 0.5:
                last, since = now, time.monotonic()
        return last

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Client:
    """One kept-alive connection; http.client opens a new one when the service closes it."""

    def __init__(self, svc):
        self.svc = svc
        self.conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=60)

    def request(self, method, path, body=None, headers=None):
        self.conn.request(method, path, body=body, headers=headers or {})
        res = self.conn.getresponse()
        return res.status, res.read()

    def sign_in(self):
        """The token, or None when the service refused the sign-in."""
        status, body = self.request("POST", "/auth/desktop/start", b"")
        if status != 200:
            return None
        started = json.loads(body)
        _, page = self.request("GET", f"/device?code={started['userCode']}")
        token = re.search(rb'name="token" value="([0-9a-f]+)"', page)
        form = urllib.parse.urlencode({"code": started["userCode"], "action": "confirm",
                                       "token": token.group(1).decode() if token else ""})
        self.request("POST", "/device/confirm", form.encode(),
                     {"content-type": "application/x-www-form-urlencoded", "origin": self.svc.origin})
        status, body = self.request("POST", "/auth/desktop/poll",
                                    json.dumps({"id": started["id"], "secret": started["secret"]}).encode(),
                                    {"content-type": "application/json"})
        return json.loads(body).get("token") if status == 200 else None


def flood(binary, sign_ins, clients):
    svc = Service(binary)
    try:
        user = Client(svc)
        token = user.sign_in()
        rest = svc.settled_mib()
        made = [0] * clients
        refused = [0] * clients

        def run(index):
            client = Client(svc)
            for _ in range(sign_ins // clients + (index < sign_ins % clients)):
                if client.sign_in():
                    made[index] += 1
                else:
                    refused[index] += 1

        started = time.monotonic()
        threads = [threading.Thread(target=run, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - started
        after = svc.settled_mib()
        peak = svc.mib("VmHWM")
        status, _ = Client(svc).request("GET", "/account", headers={"x-quorvane-session": token})
        print(f"  {sum(made) + sum(refused):,} sign-ins in {took:.1f} s: {sum(made):,} signed in, "
              f"{sum(refused):,} refused")
        print(f"  resident at rest {rest:.1f} MiB, after {after:.1f} MiB ({after - rest:+.1f}), "
              f"peak {peak:.1f} MiB")
        print(f"  the user's earlier session: GET /account {status}")
    finally:
        svc.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "service", "quorvane-service"))
    parser.add_argument("--reference", help="another build of the service, measured beside --bin")
    parser.add_argument("--sign-ins", type=int, default=100_000)
    parser.add_argument("--clients", type=int, default=8)
    args = parser.parse_args()
    for binary in [args.bin] + ([args.reference] if args.reference else []):
        print(f"[{binary}]")
        flood(binary, args.sign_ins, args.clients)


if __name__ == "__main__":
    sys.exit(main())
