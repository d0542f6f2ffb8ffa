#!/usr/bin/env python3
"""Black-box tests of quorvane-service over loopback: the device sign-in road, malformed
requests, CORS, offline transcription and the absence of test controls without --test.

Usage: test_service.py PATH_TO_quorvane-service (or QUORVANE_SERVICE_BIN in the environment).
"""
import http.client
import json
import multiprocessing
import os
import re
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
from datetime import datetime, timezone
from pathlib import Path

BIN = os.environ.get("QUORVANE_SERVICE_BIN", "")


class Service:
    """One running service on a free port; stderr goes to a file so it can never block."""

    def __init__(self, *args, env=None):
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([BIN, "--port", "0", *args], stdout=subprocess.PIPE, stderr=self.log,
                                     env={**os.environ, **(env or {})})
        line = self.proc.stdout.readline().decode()
        match = re.search(r"listening on http://127\.0\.0\.1:(\d+)", line)
        if not match:
            self.proc.kill()
            raise RuntimeError(f"service did not start: {line!r}")
        self.port = int(match.group(1))
        self.base = f"http://127.0.0.1:{self.port}"

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = dict(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            headers.setdefault("content-type", "application/json")
        if body is None and method == "POST":
            body = b""
        if body and len(body) > (1 << 20):
            conn.close()
            return self.read_while_sending(method, path, body, headers)
        conn.request(method, path, body=body, headers=headers)
        res = conn.getresponse()
        data = res.read()
        conn.close()
        return res.status, {k.lower(): v for k, v in res.getheaders()}, data

    def read_while_sending(self, method, path, body, headers):
        """A request whose large body is sent while the reply is read, as a browser does: one refused
        from its headers is read for only a second more, which a busy machine may not fill."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nContent-Length: {len(body)}\r\n"
        head += "".join(f"{name}: {value}\r\n" for name, value in headers.items()) + "Connection: close\r\n\r\n"

        def send():
            try:
                sock.sendall(head.encode() + body)
            except OSError:
                pass  # refused, and no longer read

        sender = threading.Thread(target=send)
        sender.start()
        try:
            res = http.client.HTTPResponse(sock)
            res.begin()
            data = res.read()
            return res.status, {k.lower(): v for k, v in res.getheaders()}, data
        finally:
            sock.shutdown(socket.SHUT_RDWR)
            sender.join()
            sock.close()

    def raw(self, data, timeout=30):
        """Sends bytes as they are on a new connection; the reply's status, headers and body."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        try:
            sock.sendall(data)
            res = http.client.HTTPResponse(sock)
            res.begin()
            body = res.read()
            return res.status, {k.lower(): v for k, v in res.getheaders()}, body
        finally:
            sock.close()

    def confirm_in_browser(self, code, action="confirm", origin=None, token=None):
        """What a browser does: loads the confirmation page, then submits its form."""
        status, _, page = self.request("GET", f"/device?code={code}")
        found = re.search(rb'name="token" value="([0-9a-f]+)"', page)
        form = {"code": code, "action": action, "token": token if token is not None else
                (found.group(1).decode() if found else "")}
        return self.request("POST", "/device/confirm", urllib.parse.urlencode(form).encode(),
                            {"content-type": "application/x-www-form-urlencoded", "origin": origin or self.base})

    def json(self, method, path, body=None, headers=None):
        status, _, data = self.request(method, path, body, headers)
        return status, (json.loads(data) if data else None)

    def stderr(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        err = self.stderr()
        self.log.close()
        # A build with sanitizers reports here; the requests that met the fault may still have passed.
        for mark in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
            if mark in err:
                raise AssertionError("the service reported a fault:\n" + err[err.index(mark) - 200:][:6000])


def message_of(body):
    error = body.get("error") if isinstance(body, dict) else None
    return error.get("message") if isinstance(error, dict) else error


def multipart(fields):
    """fields: list of (name, value bytes, filename or None, content type or None)."""
    boundary = "qvtestboundary7MA4YWxk"
    out = b""
    for name, value, filename, ctype in fields:
        out += f"--{boundary}\r\n".encode()
        disp = f'Content-Disposition: form-data; name="{name}"'
        if filename:
            disp += f'; filename="{filename}"'
        out += (disp + "\r\n").encode()
        if ctype:
            out += f"Content-Type: {ctype}\r\n".encode()
        out += b"\r\n" + value + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return out, {"content-type": f"multipart/form-data; boundary={boundary}"}


def wav(samples=b"\x00\x00" * 16000, rate=16000, fmt=1, bits=16, channels=1):
    header = b"RIFF" + (36 + len(samples)).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little")
    header += fmt.to_bytes(2, "little") + channels.to_bytes(2, "little") + rate.to_bytes(4, "little")
    header += (rate * channels * bits // 8).to_bytes(4, "little") + (channels * bits // 8).to_bytes(2, "little")
    header += bits.to_bytes(2, "little") + b"data" + len(samples).to_bytes(4, "little")
    return header + samples


class ServiceTest(unittest.TestCase):
    args = ("--test",)

    @classmethod
    def setUpClass(cls):
        cls.svc = Service(*cls.args)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        if "--test" in self.args:
            self.assertEqual(self.svc.request("POST", "/__test/reset")[0], 200)

    def sign_in(self):
        return sign_in(self, self.svc)


def sign_in(test, svc):
    status, started = svc.json("POST", "/auth/desktop/start")
    test.assertEqual(status, 200)
    status, reply = svc.json("POST", "/auth/desktop/poll", {"id": started["id"], "secret": started["secret"]})
    test.assertEqual(status, 200)
    return reply["token"]


def open_streams(test, port, token, body, count):
    """Opens `count` Messages streams, each read up to its first event; [(connection, response)]."""
    streams = []
    for _ in range(count):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        conn.request("POST", "/v1/messages", body, {"content-type": "application/json", "x-quorvane-session": token})
        res = conn.getresponse()
        test.assertEqual(res.status, 200)
        test.assertIn(b"message_start", res.read1(65536))
        streams.append((conn, res))
    return streams


def finish_streams(test, streams):
    for conn, res in streams:
        test.assertIn(b"message_stop", res.read())
        conn.close()


class SignInRoad(ServiceTest):
    def manual(self):
        self.assertEqual(self.svc.request("POST", "/__test/config", {"autoConfirm": False})[0], 200)

    def test_start_pending_confirm_token_once_account_logout(self):
        self.manual()
        status, started = self.svc.json("POST", "/auth/desktop/start")
        self.assertEqual(status, 200)
        self.assertRegex(started["userCode"], r"^[A-Z]{4}-[A-Z]{4}$")
        self.assertEqual(started["url"], f"{self.svc.base}/device?code={started['userCode']}")
        expires = datetime.fromisoformat(started["expiresAt"].replace("Z", "+00:00"))
        left = (expires - datetime.now(timezone.utc)).total_seconds()
        self.assertTrue(60 < left <= 600, left)
        poll = {"id": started["id"], "secret": started["secret"]}

        self.assertEqual(self.svc.json("POST", "/auth/desktop/poll", poll), (202, {"status": "pending"}))

        status, headers, page = self.svc.request("GET", urllib.parse.urlparse(started["url"]).path + "?code=" +
                                                 started["userCode"].lower())
        self.assertEqual(status, 200)
        self.assertIn(started["userCode"].encode(), page)
        self.assertIn(b'value="confirm">Confirm</button>', page)
        self.assertIn("frame-ancestors 'none'", headers["content-security-policy"])

        # A wrong secret looks like an unknown attempt and does not spoil the right one.
        wrong = dict(poll, secret=started["secret"][:-1] + ("0" if started["secret"][-1] != "0" else "1"))
        self.assertEqual(self.svc.json("POST", "/auth/desktop/poll", wrong)[0], 404)

        self.assertIn(b'name="token"', page)
        status, _, done = self.svc.confirm_in_browser(started["userCode"])
        self.assertEqual(status, 200)
        self.assertIn(b"signed in", done)
        status, _, reloaded = self.svc.request("GET", f"/device?code={started['userCode']}")
        self.assertEqual((status, b"signed in" in reloaded), (200, True))

        status, reply = self.svc.json("POST", "/auth/desktop/poll", poll)
        self.assertEqual(status, 200)
        token, account = reply["token"], reply["account"]
        for member in ("email", "name", "accountKey"):
            self.assertIsInstance(account[member], str)
        self.assertEqual(self.svc.json("POST", "/auth/desktop/poll", poll)[0], 404, "the token is handed out once")
        self.assertEqual(self.svc.request("GET", f"/device?code={started['userCode']}")[0], 404)

        session = {"x-quorvane-session": token}
        self.assertEqual(self.svc.json("GET", "/account", headers=session), (200, account))
        self.assertEqual(self.svc.json("GET", "/config", headers=session), (200, {"difficulty": "medium"}))
        self.assertEqual(self.svc.json("POST", "/auth/logout", headers=session)[0], 200)
        status, body = self.svc.json("GET", "/account", headers=session)
        self.assertEqual(status, 401)
        self.assertTrue(message_of(body).startswith("Please sign in"))
        self.assertEqual(self.svc.json("GET", "/config", headers=session)[0], 401)
        self.assertEqual(self.svc.json("GET", "/config"), (200, {"difficulty": "medium"}))

    def test_denied_and_expired_attempts(self):
        self.manual()
        _, started = self.svc.json("POST", "/auth/desktop/start")
        self.assertEqual(self.svc.confirm_in_browser(started["userCode"], "deny")[0], 200)
        poll = {"id": started["id"], "secret": started["secret"]}
        status, body = self.svc.json("POST", "/auth/desktop/poll", poll)
        self.assertEqual(status, 403)
        self.assertTrue(message_of(body))

        self.assertEqual(self.svc.request("POST", "/__test/config", {"signInTtlMs": 0})[0], 200)
        _, started = self.svc.json("POST", "/auth/desktop/start")
        self.assertEqual(self.svc.request("GET", f"/device?code={started['userCode']}")[0], 404)
        self.assertEqual(self.svc.confirm_in_browser(started["userCode"], token="0" * 32)[0], 404)
        status, body = self.svc.json("POST", "/auth/desktop/poll", {"id": started["id"], "secret": started["secret"]})
        self.assertEqual(status, 410)
        self.assertIn("expired", message_of(body))

    def test_test_mode_confirms_by_itself(self):
        token = self.sign_in()
        self.assertEqual(self.svc.json("GET", "/account", headers={"x-quorvane-session": token})[0], 200)
        self.assertEqual(self.svc.request("POST", "/__test/revoke-sessions")[0], 200)
        self.assertEqual(self.svc.json("GET", "/account", headers={"x-quorvane-session": token})[0], 401)


class WithoutTestFlag(ServiceTest):
    args = ()

    def test_no_test_controls_and_no_auto_confirm(self):
        for method, path in (("GET", "/__test/requests"), ("POST", "/__test/script"), ("POST", "/__test/reset"),
                             ("POST", "/__test/config"), ("GET", "/__test/clips/1")):
            self.assertEqual(self.svc.request(method, path, {} if method == "POST" else None)[0], 404, path)
        _, started = self.svc.json("POST", "/auth/desktop/start")
        status, _ = self.svc.json("POST", "/auth/desktop/poll", {"id": started["id"], "secret": started["secret"]})
        self.assertEqual(status, 202)


class MalformedRequests(ServiceTest):
    def test_each_gets_a_clear_4xx_with_an_error_body(self):
        token = self.sign_in()
        s = {"x-quorvane-session": token}
        ok_msg = {"model": "m", "max_tokens": 5, "messages": [{"role": "user", "content": "x"}]}
        not_wav, not_wav_h = multipart([("file", b"hello there", "segment.wav", "audio/wav")])
        adpcm, adpcm_h = multipart([("file", wav(fmt=2, bits=4), "segment.wav", "audio/wav")])
        no_file, no_file_h = multipart([("prompt", b"context", None, None)])
        form_h = {"content-type": "application/x-www-form-urlencoded", "origin": self.svc.base}
        j = {"content-type": "application/json"}
        cases = [
            ("poll body not JSON", "POST", "/auth/desktop/poll", b"{id:", j, 400, "not valid JSON"),
            ("poll body a list", "POST", "/auth/desktop/poll", [1, 2], {}, 400, '"id"'),
            ("poll id a number", "POST", "/auth/desktop/poll", {"id": 7, "secret": "x"}, {}, 400, '"id"'),
            ("poll unknown id", "POST", "/auth/desktop/poll", {"id": "nope", "secret": "x"}, {}, 404, "Unknown"),
            ("account without session", "GET", "/account", None, {}, 401, "Please sign in"),
            ("logout with unknown token", "POST", "/auth/logout", None, {"x-quorvane-session": "qvs_x"}, 401,
             "Please sign in"),
            ("messages without session", "POST", "/v1/messages?beta=true", ok_msg, {}, 401, "Please sign in"),
            ("messages placeholder key only", "POST", "/v1/messages", ok_msg,
             {"x-api-key": "placeholder-token-for-relays"}, 401, "Please sign in"),
            ("messages body not JSON", "POST", "/v1/messages", b"not json", {**s, **j}, 400, "not valid JSON"),
            ("messages without model", "POST", "/v1/messages", {**ok_msg, "model": ""}, s, 400, "`model`"),
            ("messages max_tokens text", "POST", "/v1/messages", {**ok_msg, "max_tokens": "5"}, s, 400,
             "`max_tokens`"),
            ("messages empty list", "POST", "/v1/messages", {**ok_msg, "messages": []}, s, 400, "`messages`"),
            ("messages system role", "POST", "/v1/messages",
             {**ok_msg, "messages": [{"role": "system", "content": "x"}]}, s, 400, ".role"),
            ("image without source", "POST", "/v1/messages",
             {**ok_msg, "messages": [{"role": "user", "content": [{"type": "image"}]}]}, s, 400, ".source"),
            ("stream not boolean", "POST", "/v1/messages", {**ok_msg, "stream": "yes"}, s, 400, "`stream`"),
            ("system a number", "POST", "/v1/messages", {**ok_msg, "system": 3}, s, 400, "`system`"),
            ("unknown prompt encoding", "POST", "/v1/messages", ok_msg,
             {**s, "x-quorvane-custom-prompt": "x", "x-quorvane-custom-prompt-encoding": "base64"}, 400, "percent"),
            ("broken percent escape", "POST", "/v1/messages", ok_msg,
             {**s, "x-quorvane-custom-prompt": "50%ZZ", "x-quorvane-custom-prompt-encoding": "percent"}, 400,
             "percent-encoded"),
            ("percent escape not UTF-8", "POST", "/v1/messages", ok_msg,
             {**s, "x-quorvane-custom-prompt": "%FF%FE", "x-quorvane-custom-prompt-encoding": "percent"}, 400,
             "UTF-8"),
            ("transcription without session", "POST", "/v1/audio/transcriptions", not_wav, not_wav_h, 401,
             "Please sign in"),
            ("transcription not multipart", "POST", "/v1/audio/transcriptions", {"file": "x"}, s, 400, "`file`"),
            ("transcription without file", "POST", "/v1/audio/transcriptions", no_file, {**s, **no_file_h}, 400,
             "`file`"),
            ("transcription not a WAV", "POST", "/v1/audio/transcriptions", not_wav, {**s, **not_wav_h}, 400,
             "not a WAV"),
            ("transcription compressed WAV", "POST", "/v1/audio/transcriptions", adpcm, {**s, **adpcm_h}, 400,
             "not supported"),
            ("multipart without its closing boundary", "POST", "/v1/audio/transcriptions",
             not_wav[: not_wav.rindex(b"--qvtest")], {**s, **not_wav_h}, 400, "body is malformed"),
            ("body over 32 MB", "POST", "/v1/messages", b"x" * (33 * 1024 * 1024), {**s, **j}, 413, "too large"),
            ("unknown path", "GET", "/v2/nothing", None, {}, 404, "No such endpoint"),
            ("wrong method", "GET", "/auth/desktop/start", None, {}, 405, "not allowed"),
            ("bad test script", "POST", "/__test/script", {"messages": [{"bogus": 1}]}, {}, 400, "bogus"),
            ("status script with pieces", "POST", "/__test/script", {"messages": [{"status": 500, "pieces": []}]},
             {}, 400, "no stream"),
            ("bad test config", "POST", "/__test/config", {"autoConfirm": "yes"}, {}, 400, "autoConfirm"),
            ("test config ttl overflow", "POST", "/__test/config", {"signInTtlMs": 2 ** 62}, {}, 400, "signInTtlMs"),
        ]
        for name, method, path, body, headers, status, text in cases:
            with self.subTest(name):
                got, reply_headers, data = self.svc.request(method, path, body, headers)
                self.assertEqual(got, status)
                self.assertIn("application/json", reply_headers.get("content-type", ""))
                message = message_of(json.loads(data))
                self.assertIn(text, message)
        for name, form, status in (("bad action", {"code": "ABCD-EFGH", "action": "steal"}, 400),
                                   ("unknown code", {"code": "<script>", "action": "confirm"}, 404)):
            with self.subTest(name):
                got, _, page = self.svc.request("POST", "/device/confirm", urllib.parse.urlencode(form).encode(),
                                                form_h)
                self.assertEqual(got, status)
                self.assertNotIn(b"<script>", page)
        self.assertEqual(self.svc.json("GET", "/config")[0], 200, "the service survived every case")
        self.assertNotIn(token, self.svc.stderr())


class Cors(ServiceTest):
    APP = "quorvane://localhost"

    def test_preflight_answers_the_program_pages_only(self):
        asked = "content-type,x-quorvane-session,x-quorvane-custom-prompt-encoding,anthropic-version"
        for path in ("/v1/messages", "/v1/audio/transcriptions", "/auth/desktop/start", "/anything"):
            status, headers, _ = self.svc.request("OPTIONS", path, None, {
                "Origin": self.APP, "Access-Control-Request-Method": "POST",
                "Access-Control-Request-Headers": asked})
            self.assertEqual(status, 204, path)
            self.assertEqual(headers["access-control-allow-headers"], asked)
            self.assertIn("POST", headers["access-control-allow-methods"])
            self.assertEqual(headers["access-control-allow-origin"], self.APP)
        for origin in ("https://evil.example", "null", "http://127.0.0.1:1"):
            status, headers, _ = self.svc.request("OPTIONS", "/auth/desktop/start", None, {
                "Origin": origin, "Access-Control-Request-Method": "POST"})
            self.assertEqual(status, 403, origin)
            self.assertNotIn("access-control-allow-origin", headers)

    def test_answers_to_the_pages_expose_retry_headers_and_name_their_origin(self):
        for method, path in (("GET", "/config"), ("GET", "/account"), ("GET", "/nowhere"), ("POST", "/auth/desktop/start")):
            _, headers, _ = self.svc.request(method, path, None, {"Origin": self.APP})
            self.assertEqual(headers["access-control-allow-origin"], self.APP, path)
            self.assertIn("Origin", headers["vary"])
            exposed = [h.strip() for h in headers["access-control-expose-headers"].split(",")]
            for name in ("retry-after", "retry-after-ms", "x-should-retry"):
                self.assertIn(name, exposed)
        # Clients that are not browsers send no Origin and get no CORS headers.
        _, headers, _ = self.svc.request("GET", "/config")
        self.assertNotIn("access-control-allow-origin", headers)


def first_head(sock):
    """The first reply head, interim ones included (http.client skips 100 Continue)."""
    data = b""
    while not data.endswith(b"\r\n\r\n"):
        byte = sock.recv(1)
        if not byte:
            raise AssertionError("the service closed the connection")
        data += byte
    status = int(data.split(b" ", 2)[1])
    headers = dict(line.split(b": ", 1) for line in data.split(b"\r\n")[1:] if b": " in line)
    return status, {k.decode().lower(): v.decode() for k, v in headers.items()}


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class HostileRequests(ServiceTest):
    """Requests a web page, a rebound name or a local flooder could send, and the status each gets."""

    def test_each_gets_its_status(self):
        token = self.sign_in()
        self.assertEqual(self.svc.request("POST", "/__test/config", {"autoConfirm": False})[0], 200)
        _, started = self.svc.json("POST", "/auth/desktop/start")
        poll = {"id": started["id"], "secret": started["secret"]}
        code = started["userCode"]
        page_token = re.search(rb'name="token" value="([0-9a-f]+)"',
                               self.svc.request("GET", f"/device?code={code}")[2]).group(1).decode()
        port = self.svc.port
        s = {"x-quorvane-session": token}
        j = {"content-type": "application/json"}
        evil = {"origin": "https://evil.example"}
        ok = {"model": "m", "max_tokens": 5, "messages": [{"role": "user", "content": "x"}]}

        def msg(**changes):
            return ("POST", "/v1/messages", {**ok, **changes}, s)

        def content(*blocks):
            return msg(messages=[{"role": "user", "content": list(blocks)}])

        def form(headers, token=page_token, action="confirm"):
            body = urllib.parse.urlencode({"code": code, "action": action, "token": token}).encode()
            return ("POST", "/device/confirm", body, {"content-type": "application/x-www-form-urlencoded", **headers})

        def raw(request_line="GET /config HTTP/1.1", host=f"127.0.0.1:{port}", headers=b""):
            head = (request_line + "\r\n").encode()
            if host is not None:
                head += f"Host: {host}\r\n".encode()
            return head + headers + b"Connection: close\r\n\r\n"

        session_line = f"x-quorvane-session: {token}\r\n".encode()
        cases = [
            # Missing or mistyped members: every member the reader uses is checked with its type.
            ("system block without text", msg(system=[{"type": "text"}]), 400),
            ("system block text a number", msg(system=[{"type": "text", "text": 5}]), 400),
            ("system block not an object", msg(system=["be brief"]), 400),
            ("system block type a number", msg(system=[{"type": 1, "text": "x"}]), 400),
            ("content block without type", content({"text": "x"}), 400),
            ("text block text a list", content({"type": "text", "text": ["x"]}), 400),
            ("image data a number", content({"type": "image", "source": {"type": "base64", "media_type": "image/png",
                                                                          "data": 5}}), 400),
            ("message without content", msg(messages=[{"role": "user"}]), 400),
            ("max_tokens zero", msg(max_tokens=0), 400),
            ("body nested 100,000 deep", ("POST", "/v1/messages", b"[" * 100000 + b"]" * 100000, {**s, **j}), 400),
            ("poll secret a number", ("POST", "/auth/desktop/poll", {"id": "x", "secret": 1}, {}), 400),
            # Wrong content type: JSON endpoints take application/json only (a text/plain post needs no preflight).
            ("poll as text/plain", ("POST", "/auth/desktop/poll", json.dumps(poll).encode(), {"content-type": "text/plain"}),
             415),
            ("poll without a content type", ("POST", "/auth/desktop/poll", json.dumps(poll).encode(), {}), 415),
            ("messages as a form", ("POST", "/v1/messages", json.dumps(ok).encode(),
                                    {**s, "content-type": "application/x-www-form-urlencoded"}), 415),
            ("confirmation as JSON", ("POST", "/device/confirm", b"{}", {**j, "origin": self.svc.base}), 415),
            # Foreign Origin: only the program's pages and the service's own page.
            ("start from another site", ("POST", "/auth/desktop/start", None, evil), 403),
            ("poll from another site", ("POST", "/auth/desktop/poll", poll, evil), 403),
            ("poll from a sandboxed page", ("POST", "/auth/desktop/poll", poll, {"origin": "null"}), 403),
            ("messages from another site with a token", ("POST", "/v1/messages", ok, {**s, **evil}), 403),
            ("account from another site with a token", ("GET", "/account", None, {**s, **evil}), 403),
            ("confirmation from another site", form(evil), 403),
            ("confirmation from the program's page", form({"origin": "quorvane://localhost"}), 403),
            ("confirmation with neither Origin nor Referer", form({}), 403),
            ("confirmation with another site's Referer", form({"referer": "https://evil.example/x"}), 403),
            ("confirmation without the page's token", form({"origin": self.svc.base}, token=""), 404),
            ("refusal without the page's token", form({"origin": self.svc.base}, token="0" * 32, action="deny"), 404),
            # Foreign Host: a name rebound to 127.0.0.1 arrives with its own name.
            ("Host of another name", raw(host=f"evil.example:{port}"), 421),
            ("Host without the port", raw(host="evil.example"), 421),
            ("Host with another port", raw(host="127.0.0.1:1"), 421),
            ("no Host", raw(host=None), 400),
            # Sizes: refused from the headers, before a body byte is read (none is sent here).
            ("31 MiB of messages without a token", raw("POST /v1/messages?beta=true HTTP/1.1",
                                                       headers=b"Content-Type: application/json\r\n"
                                                               b"Content-Length: 32505856\r\n"), 401),
            ("31 MiB of audio without a token", raw("POST /v1/audio/transcriptions HTTP/1.1",
                                                    headers=b"Content-Type: multipart/form-data; boundary=b\r\n"
                                                            b"Content-Length: 32505856\r\n"), 401),
            ("2 MiB of audio with a token", raw("POST /v1/audio/transcriptions HTTP/1.1",
                                                headers=session_line + b"Content-Type: multipart/form-data; "
                                                        b"boundary=b\r\nContent-Length: 2097152\r\n"), 413),
            ("8 KiB poll", raw("POST /auth/desktop/poll HTTP/1.1",
                               headers=b"Content-Type: application/json\r\nContent-Length: 8192\r\n"), 413),
            ("a body on a GET", raw(headers=b"Content-Length: 100\r\n"), 413),
            ("a chunked body on a GET", raw(headers=b"Transfer-Encoding: chunked\r\n"), 413),
            ("200 header lines", raw(headers=b"".join(f"x-h{i}: v\r\n".encode() for i in range(200))), 431),
            ("40 KiB of headers", raw(headers=b"x-big: " + b"a" * 40 * 1024 + b"\r\n"), 431),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                from_app = b"quorvane://" in request if isinstance(request, bytes) else \
                    request[3].get("origin") == "quorvane://localhost"
                if isinstance(request, bytes):
                    got, headers, data = self.svc.raw(request, timeout=10)
                else:
                    method, path, body, headers = request
                    if isinstance(body, (dict, list)):
                        body = json.dumps(body).encode()
                        headers = {"content-type": "application/json", **headers}
                    got, headers, data = self.svc.request(method, path, body, headers)
                self.assertEqual(got, status)
                if not from_app:
                    self.assertNotIn("access-control-allow-origin", headers)
                if "text/html" not in headers.get("content-type", ""):
                    self.assertTrue(message_of(json.loads(data)), data[:200])
        self.assertEqual(self.svc.json("POST", "/auth/desktop/poll", poll), (202, {"status": "pending"}),
                         "no refused confirmation touched the attempt")
        self.assertEqual(self.svc.confirm_in_browser(code)[0], 200)
        self.assertEqual(self.svc.json("POST", "/auth/desktop/poll", poll)[0], 200)
        self.assertNotIn(token, self.svc.stderr())

    def test_full_custom_prompt_of_1500_cjk_characters_arrives_whole(self):
        token = self.sign_in()
        prompt = "字" * 1500  # 13,500 bytes once percent-encoded
        status, _, _ = self.svc.request("POST", "/v1/messages", {
            "model": "m", "max_tokens": 5, "messages": [{"role": "user", "content": "x"}]}, {
            "x-quorvane-session": token, "x-quorvane-kind": "explain",
            "x-quorvane-custom-prompt": urllib.parse.quote(prompt), "x-quorvane-custom-prompt-encoding": "percent"})
        self.assertEqual(status, 200)
        logged = [r for r in self.svc.json("GET", "/__test/requests")[1]["requests"] if r["path"] == "/v1/messages"]
        self.assertEqual(logged[-1]["customPrompt"], prompt)


class SlowClients(ServiceTest):
    def test_slow_headers_hold_no_one_else_and_are_dropped(self):
        port = self.svc.port
        slow = []
        for _ in range(64):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sock.sendall(f"POST /auth/desktop/start HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nx-slow-0: 1\r\n".encode())
            slow.append(sock)
        # Another client is served while all of them are still connected (its socket gives up after 2 s).
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        conn.request("GET", "/config")
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()
        for sock in slow:
            sock.setblocking(False)
            with self.assertRaises(BlockingIOError, msg="a slow client was already dropped"):
                sock.recv(1)
        # Each keeps sending a header line every half second, so no single read waits long; the
        # service still drops them once the time for a whole request is up.
        closed = set()
        line = 1
        deadline = time.monotonic() + 30
        while len(closed) < len(slow) and time.monotonic() < deadline:
            for k, sock in enumerate(slow):
                if k in closed:
                    continue
                try:
                    sock.send(f"x-slow-{line}: 1\r\n".encode())
                    if sock.recv(1) == b"":
                        closed.add(k)
                except BlockingIOError:
                    pass
                except OSError:
                    closed.add(k)
            line += 1
            time.sleep(0.5)  # the slow clients' own pace
        for sock in slow:
            sock.close()
        self.assertEqual(len(closed), len(slow), f"only {len(closed)} slow clients were dropped")
        self.assertLess(line, 60, "a slow client could send a header line every half second for 30 s")


class HeldStreams(ServiceTest):
    def test_200_held_streams_and_another_request_is_served(self):
        token = self.sign_in()
        self.assertEqual(self.svc.request("POST", "/__test/script",
                                          {"messages": [{"pieces": ["held"], "hold": True}] * 200})[0], 200)
        body = json.dumps({"model": "m", "max_tokens": 5, "stream": True,
                           "messages": [{"role": "user", "content": "x"}]}).encode()
        streams = open_streams(self, self.svc.port, token, body, 200)
        conn = http.client.HTTPConnection("127.0.0.1", self.svc.port, timeout=2)
        conn.request("GET", "/account", headers={"x-quorvane-session": token})
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()
        self.assertEqual(self.svc.request("POST", "/__test/release")[0], 200)
        finish_streams(self, streams)



class Framing(ServiceTest):
    """Chunked bodies whose framing never ends, and a stream to a client of HTTP/1.0."""

    def test_an_endless_chunk_line_or_trailer_is_refused_with_the_buffer_bounded(self):
        pid = self.svc.proc.pid

        def status_kb(field):
            with open(f"/proc/{pid}/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

        resting = status_kb("VmRSS")
        head = (f"POST /auth/desktop/start HTTP/1.1\r\nHost: 127.0.0.1:{self.svc.port}\r\n"
                "Transfer-Encoding: chunked\r\n\r\n").encode()
        # Each flood goes on to 64 MiB unless the service ends the connection first.
        cases = [
            ("endless chunk-size line", b"1;ext=", b"a" * 65536),
            ("trailer flood", b"1\r\na\r\n0\r\n", b"a:b\r\n" * 13107),
            ("one trailer field", b"1\r\na\r\n0\r\nx-late: 1\r\n\r\n", b""),
        ]
        for name, start, flood in cases:
            with self.subTest(name):
                sock = socket.create_connection(("127.0.0.1", self.svc.port), timeout=30)

                def send():
                    try:
                        sock.sendall(head + start)
                        for _ in range(64 * 1024 * 1024 // max(len(flood), 1) if flood else 0):
                            sock.sendall(flood)
                    except OSError:
                        pass  # refused and closed

                sender = threading.Thread(target=send)
                sender.start()
                res = http.client.HTTPResponse(sock)
                res.begin()
                self.assertEqual(res.status, 400)
                self.assertIn("malformed", message_of(json.loads(res.read())))
                sender.join()
                sock.close()
        if "sanitized" not in os.path.basename(BIN):  # the sanitizers keep freed memory on purpose
            grown_mib = (status_kb("VmHWM") - resting) / 1024
            self.assertLess(grown_mib, 16, "the read buffer grew with the flood")

    def test_ambiguous_framing_is_refused_and_ends_the_connection(self):
        token = self.sign_in()
        own = f"127.0.0.1:{self.svc.port}"
        # Read as a body by one side and as the next request by the other, unless it is refused.
        smuggled = f"GET /account HTTP/1.1\r\nHost: {own}\r\nx-quorvane-session: {token}\r\n\r\n".encode()
        chunked = b"%x\r\n" % len(smuggled) + smuggled + b"\r\n0\r\n\r\n"

        def start(*lines, body=smuggled):
            return b"POST /auth/desktop/start HTTP/1.1\r\n" + b"".join(line + b"\r\n" for line in lines) + b"\r\n" + body

        host = f"Host: {own}".encode()
        cases = [
            ("gzip", start(host, b"Transfer-Encoding: gzip"), 400),
            ("identity", start(host, b"Transfer-Encoding: identity"), 400),
            ("xchunked", start(host, b"Transfer-Encoding: xchunked"), 400),
            ("chunked twice", start(host, b"Transfer-Encoding: chunked, chunked", body=chunked), 400),
            ("chunked, then gzip", start(host, b"Transfer-Encoding: chunked, gzip"), 400),
            ("an empty coding", start(host, b"Transfer-Encoding: "), 400),
            ("chunked on two lines", start(host, b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked",
                                           body=chunked), 400),
            ("chunked, then gzip on a line of its own", start(host, b"Transfer-Encoding: chunked",
                                                              b"Transfer-Encoding: gzip"), 400),
            ("gzip beside a length", start(host, b"Transfer-Encoding: gzip", b"Content-Length: 0"), 400),
            # Framed soundly, but in a coding the service does not decode.
            ("gzip, then chunked", start(host, b"Transfer-Encoding: gzip, chunked", body=chunked), 501),
            ("identity, then chunked", start(host, b"Transfer-Encoding: identity, chunked", body=chunked), 501),
            ("gzip, then chunked on a line of its own", start(host, b"Transfer-Encoding: gzip",
                                                              b"Transfer-Encoding: chunked", body=chunked), 501),
            # A client of HTTP/1.0 may not know chunks: what follows them is never read as a request.
            ("chunked to HTTP/1.0, kept alive", b"POST /auth/desktop/poll HTTP/1.0\r\n" + host +
             b"\r\nConnection: keep-alive\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
             b'17\r\n{"id":"x","secret":"y"}\r\n0\r\n\r\n' + smuggled, 404),
            ("two Hosts", start(host, host, body=b""), 400),
            ("a foreign Host, then ours", start(b"Host: evil.example", host, body=b""), 400),
            # The one framing that stays: the chunks are the body, read as the poll's JSON.
            ("chunked alone", b"POST /auth/desktop/poll HTTP/1.1\r\n" + host + b"\r\nConnection: close\r\n"
                              b"Content-Type: application/json\r\nTransfer-Encoding: Chunked\r\n\r\n"
                              b'17\r\n{"id":"x","secret":"y"}\r\n0\r\n\r\n', 404),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                sock = socket.create_connection(("127.0.0.1", self.svc.port), timeout=10)
                sock.sendall(request)
                reply = b""
                while chunk := sock.recv(65536):
                    reply += chunk
                sock.close()
                self.assertTrue(reply.startswith(b"HTTP/1.1 %d " % status), reply[:200])
                self.assertEqual(reply.count(b"HTTP/1.1 "), 1, "one reply, then the connection ends")
                self.assertIn(b"\r\nconnection: close\r\n", reply.lower())
                self.assertNotIn(b"candidate@", reply, "the body was answered as a request")

    def test_a_stream_to_http_1_0_is_unframed_and_ends_with_the_connection(self):
        token = self.sign_in()
        body = json.dumps({"model": "m", "max_tokens": 5, "stream": True,
                           "messages": [{"role": "user", "content": "x"}]}).encode()
        sock = socket.create_connection(("127.0.0.1", self.svc.port), timeout=30)
        sock.sendall(f"POST /v1/messages HTTP/1.0\r\nHost: 127.0.0.1:{self.svc.port}\r\n"
                     f"Content-Type: application/json\r\nx-quorvane-session: {token}\r\n"
                     f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        reply = b""
        while chunk := sock.recv(65536):
            reply += chunk
        sock.close()
        head, _, stream = reply.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
        self.assertNotIn(b"transfer-encoding", head.lower())
        self.assertIn(b"\r\nconnection: close", head.lower())
        self.assertTrue(stream.startswith(b"event: message_start\n"), stream[:80])
        self.assertTrue(stream.endswith(b'{"type":"message_stop"}\n\n'), stream[-80:])

class SignInFlood(ServiceTest):
    def start_status(self, conn):
        conn.request("POST", "/auth/desktop/start", body=b"")
        res = conn.getresponse()
        res.read()
        return res.status

    def test_expired_attempts_no_longer_block_sign_in(self):
        self.assertEqual(self.svc.request("POST", "/__test/config", {"signInTtlMs": 8000})[0], 200)
        conn = http.client.HTTPConnection("127.0.0.1", self.svc.port, timeout=30)
        statuses = [self.start_status(conn) for _ in range(1000)]
        self.assertEqual(statuses.count(200), 1000)
        self.assertEqual(self.start_status(conn), 429, "1,000 live attempts are the most")
        conn.close()
        # Once they expire, sign-in works again at once, not an hour later. The first start that gets
        # through is the sign-in: under load the flood's attempts expire one by one, so a second start
        # could still meet the cap.
        started = []

        def start():
            status, body = self.svc.json("POST", "/auth/desktop/start")
            if status == 200:
                started.append(body)
            return status == 200

        self.assertTrue(wait_until(start, 30))
        status, reply = self.svc.json("POST", "/auth/desktop/poll", {"id": started[0]["id"], "secret": started[0]["secret"]})
        self.assertEqual(status, 200)
        self.assertTrue(reply.get("token"))
        self.assertEqual(self.svc.request("POST", "/__test/config", {"signInTtlMs": 600000})[0], 200)


class SessionTable(ServiceTest):
    """A service of its own: this test leaves its session table full."""

    def test_a_full_table_refuses_new_sign_ins_and_keeps_the_users_session(self):
        users = self.sign_in()
        _, waiting = self.svc.json("POST", "/auth/desktop/start")  # confirmed at once; polled when full
        conn = http.client.HTTPConnection("127.0.0.1", self.svc.port, timeout=30)

        def post(path, body=None):
            conn.request("POST", path, body=json.dumps(body).encode() if body else b"",
                         headers={"content-type": "application/json"} if body else {})
            res = conn.getresponse()
            return res.status, json.loads(res.read())

        signed_in = 1
        while True:
            status, started = post("/auth/desktop/start")
            if status != 200:
                break
            status, reply = post("/auth/desktop/poll", {"id": started["id"], "secret": started["secret"]})
            self.assertEqual(status, 200)
            signed_in += 1
            self.assertLessEqual(signed_in, 1000, "the table has no bound")
        conn.close()
        self.assertEqual(signed_in, 1000)
        full = "Too many sessions are signed in to this Quorvane service. Restart the service to sign in again."
        self.assertEqual((status, message_of(started)), (503, full))
        status, reply = self.svc.json("POST", "/auth/desktop/poll", {"id": waiting["id"], "secret": waiting["secret"]})
        self.assertEqual((status, message_of(reply)), (503, full))

        status, account = self.svc.json("GET", "/account", headers={"x-quorvane-session": users})
        self.assertEqual((status, account["email"]), (200, "candidate@quorvane.local"))
        # Signing out makes room again.
        self.assertEqual(self.svc.request("POST", "/auth/logout", headers={"x-quorvane-session": users})[0], 200)
        self.assertTrue(self.sign_in())


def status_kb(svc, field):
    with open(f"/proc/{svc.proc.pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def raise_descriptor_limit(wanted=8192):
    """Raises this process's descriptor limit (and, as root, the hard one), which the services it
    starts inherit; returns the soft limit now in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), max(hard, wanted)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def nested(depth, open_=b"[", close=b"]"):
    return open_ * depth + close * depth


def object_nested(depth):
    return b'{"a":' * (depth - 1) + b"{}" + b"}" * (depth - 1)


class Flood:
    """`count` connections that each send `request` and wait, each reopened as soon as the service
    drops it (its whole request is due within 5 s), until closed."""

    def __init__(self, port, request, count):
        self.port, self.request = port, request
        self.selector = selectors.DefaultSelector()
        self.lock = threading.Lock()
        self.sockets = set()
        self.closing = False
        self.refusals = 0
        for _ in range(count):
            self.open_one()
        self.keeper = threading.Thread(target=self.keep)
        self.keeper.start()

    def open_one(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        sock.sendall(self.request)
        sock.setblocking(False)
        self.selector.register(sock, selectors.EVENT_READ)
        with self.lock:
            self.sockets.add(sock)

    def keep(self):
        while not self.closing:
            for key, _ in self.selector.select(timeout=0.1):
                sock = key.fileobj
                try:
                    if sock.recv(65536):
                        self.refusals += 1
                        continue  # a refusal; its connection closes next
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                self.selector.unregister(sock)
                with self.lock:
                    self.sockets.discard(sock)
                sock.close()
                if not self.closing:
                    self.open_one()

    def held(self):
        """Whether the service holds every connection of the flood with all it was sent read: the
        kernel's own view of the service's side of each."""
        with self.lock:
            ports = {sock.getsockname()[1] for sock in self.sockets}
        unread = {}
        with open("/proc/net/tcp") as table:
            next(table)
            for line in table:
                _, local, remote, state, queues = line.split()[:5]
                if state == "01" and int(local.split(":")[1], 16) == self.port:
                    unread[int(remote.split(":")[1], 16)] = int(queues.split(":")[1], 16)
        return all(unread.get(port) == 0 for port in ports)

    def close(self):
        self.closing = True
        self.keeper.join()
        for sock in self.sockets:
            sock.close()
        self.selector.close()


def sign_in_in_browser(test, svc):
    """The whole road without --test: started, confirmed on the service's own page, polled."""
    status, started = svc.json("POST", "/auth/desktop/start")
    test.assertEqual(status, 200)
    test.assertEqual(svc.confirm_in_browser(started["userCode"])[0], 200)
    status, reply = svc.json("POST", "/auth/desktop/poll", {"id": started["id"], "secret": started["secret"]})
    test.assertEqual(status, 200)
    return reply["token"]


def pipeline(port, request, last, count, opened, stop, sent, answered):
    """In a process of its own: `count` connections, each sending `request` 64 to a write and reading
    every reply, with the next 64 always sent before the last are answered, so that the service
    always has work on each. Once `stop` is set, each sends `last` (which closes it) and reads to its
    end; `sent` gets how many requests were sent, `answered` how many replies came so far."""
    batch = request * 64
    selector = selectors.DefaultSelector()
    both = selectors.EVENT_READ | selectors.EVENT_WRITE
    unsent, due, tail, whole = {}, {}, {}, 0
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        sock.setblocking(False)
        selector.register(sock, both)
        unsent[sock], due[sock], tail[sock] = b"", 0, b""
        with opened.get_lock():
            opened.value += 1
    deadline = None
    while selector.get_map():
        if stop.is_set() and deadline is None:
            deadline = time.monotonic() + 120
        if deadline and time.monotonic() > deadline:
            break
        for key, events in selector.select(timeout=0.1):
            sock = key.fileobj
            if events & selectors.EVENT_READ:
                try:
                    data = sock.recv(1 << 20)
                except BlockingIOError:
                    data = None
                except OSError:
                    data = b""
                if data == b"":
                    selector.unregister(sock)
                    sock.close()
                    continue
                if data:
                    # Each reply starts with its status line; none of the bodies holds one.
                    seen = tail[sock] + data
                    replies = seen.count(b"HTTP/1.1 ")
                    due[sock] -= replies
                    with answered.get_lock():
                        answered.value += replies
                    tail[sock] = seen[-8:]
                    if due[sock] < 64 and key.events != both and unsent[sock] is not None:
                        selector.modify(sock, both)
            if not events & selectors.EVENT_WRITE or unsent[sock] is None:
                continue
            if not unsent[sock]:
                if due[sock] >= 128:
                    selector.modify(sock, selectors.EVENT_READ)
                    continue
                unsent[sock] = last if stop.is_set() else batch
                due[sock] += 1 if stop.is_set() else 64
            try:
                left = unsent[sock][sock.send(unsent[sock]):]
            except BlockingIOError:
                continue
            except OSError:
                left = b""
            if not left:
                whole += 1 if unsent[sock] is last else 64
                if unsent[sock] is last:
                    left = None  # nothing more to send; read to the end
                    selector.modify(sock, selectors.EVENT_READ)
            unsent[sock] = left
    sent.value = whole
    selector.close()
    for sock in unsent:
        sock.close()


class PipelinedFlood:
    """Clients without a token that keep every connection busy with pipelined requests, in processes
    of their own so that they keep up with the service."""

    def __init__(self, port, request, last, count, processes=2):
        context = multiprocessing.get_context("fork")
        self.opened = context.Value("i", 0)
        self.stop = context.Event()
        self.sent = [context.Value("q", 0, lock=False) for _ in range(processes)]
        self.answered = context.Value("q", 0)
        self.procs = [context.Process(target=pipeline, args=(port, request, last, count // processes, self.opened,
                                                              self.stop, sent, self.answered)) for sent in self.sent]
        for proc in self.procs:
            proc.start()
        self.count = count // processes * processes

    def all_open(self):
        return self.opened.value == self.count

    def close(self):
        """Stops the flood once every reply due has come; how many requests it sent."""
        self.stop.set()
        for proc in self.procs:
            proc.join(120)
        return sum(sent.value for sent in self.sent)


def screenshots_body(images=7, size=30 * 1024 * 1024):
    """A Messages body of `images` screenshots in Base64, about `size` bytes in all."""
    each = (size - 400) // images
    blocks = [{"type": "image", "source": {"type": "base64", "media_type": "image/jpeg",
                                           "data": "/9j/" + "A" * (each - 4)}} for _ in range(images)]
    blocks.append({"type": "text", "text": "Explain what is on the screen."})
    return json.dumps({"model": "m", "max_tokens": 64, "messages": [{"role": "user", "content": blocks}]}).encode()


class HostileLoad(ServiceTest):
    """Bodies shaped to cost the square of their size, memory asked for all at once, and crowds of
    idle connections: each is answered, and the service keeps serving everyone else."""

    def test_json_bodies_cost_their_size_and_nest_at_most_64_levels(self):
        # The socket gives up after 60 s: reading any of these in time proportional to the square of
        # its members takes minutes.
        session = {"x-quorvane-session": self.sign_in(), "content-type": "application/json"}
        many_keys = b"{" + b",".join(b'"k%d":0' % i for i in range(300000)) + b"}"
        request = b'{"model":"m","max_tokens":5,"messages":'
        cases = [
            ("700,000 empty objects", b"[" + b",".join([b"{}"] * 700000) + b"]", "must be a JSON object"),
            ("300,000 distinct keys", many_keys, "`model` must be"),
            ("64 levels of lists", nested(64), "must be a JSON object"),
            ("65 levels of lists", nested(65), "nested more than 64 levels"),
            ("64 levels of objects", request + object_nested(63) + b"}", "must be a non-empty list"),
            ("65 levels of objects", request + object_nested(64) + b"}", "nested more than 64 levels"),
            ("a million levels", nested(1000000), "nested more than 64 levels"),
        ]
        for name, body, message in cases:
            with self.subTest(name):
                conn = http.client.HTTPConnection("127.0.0.1", self.svc.port, timeout=60)
                conn.request("POST", "/v1/messages", body, session)
                res = conn.getresponse()
                reply = json.loads(res.read())
                conn.close()
                self.assertEqual(res.status, 400)
                self.assertIn(message, message_of(reply))

    def test_concurrent_large_bodies_stay_within_the_memory_budget(self):
        token = self.sign_in()
        size = 32 * 1024 * 1024
        pid = self.svc.proc.pid

        def status_kb(field):
            with open(f"/proc/{pid}/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

        resting = status_kb("VmRSS")
        body = b"[" * size
        head = (f"POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:{self.svc.port}\r\n"
                f"Content-Type: application/json\r\nx-quorvane-session: {token}\r\n"
                f"Content-Length: {size}\r\nExpect: 100-continue\r\n\r\n").encode()

        # All eight ask at once; each is admitted (100 Continue) or refused from its headers.
        clients = []
        for _ in range(8):
            sock = socket.create_connection(("127.0.0.1", self.svc.port), timeout=60)
            sock.sendall(head)
            clients.append((sock, *first_head(sock)))
        admitted = [sock for sock, status, _ in clients if status == 100]
        for sock, status, headers in clients:
            if status == 100:
                continue
            self.assertEqual(status, 503)
            self.assertEqual(headers["retry-after"], "1")
            length = int(headers["content-length"])
            reply = b""
            while len(reply) < length:
                reply += sock.recv(length - len(reply))
            self.assertIn("busy", message_of(json.loads(reply)))
        # A JSON body counts twice (what it parses into), so three of 32 MiB take 192 MiB of the 200.
        self.assertEqual(len(admitted), 3)
        # Sent side by side: each has the 5 s of a whole request from its first byte.
        senders = [threading.Thread(target=sock.sendall, args=(body,)) for sock in admitted]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
        for sock in admitted:
            res = http.client.HTTPResponse(sock)
            res.begin()
            self.assertEqual(res.status, 400)
            self.assertIn("nested more than 64", message_of(json.loads(res.read())))
        for sock, _, _ in clients:
            sock.close()
        if "sanitized" not in os.path.basename(BIN):  # the sanitizers keep freed memory on purpose
            grown_mib = (status_kb("VmHWM") - resting) / 1024
            self.assertLess(grown_mib, 160, "eight 32 MiB bodies at once would take 256 MiB")
        # The budget is whole again: the same body is admitted and answered.
        status, _, reply = self.svc.request("POST", "/v1/messages", body,
                                            {"content-type": "application/json", "x-quorvane-session": token})
        self.assertEqual((status, "nested" in message_of(json.loads(reply))), (400, True))

    def test_a_probe_is_served_past_a_crowd_of_idle_and_kept_alive_connections(self):
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]  # raised before the service started
        crowd = min(1500, limit - 100)  # past the 1,024 threads the service once had
        self.assertGreater(crowd, 1024, f"the descriptor limit {limit} is too low for this test")
        port = self.svc.port
        sockets = []
        try:
            for i in range(crowd):
                sock = socket.create_connection(("127.0.0.1", port), timeout=30)
                if i % 5 == 0:  # kept alive after one request
                    sock.sendall(f"GET /config HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
                    res = http.client.HTTPResponse(sock)
                    res.begin()
                    res.read()
                    self.assertEqual(res.status, 200)
                sockets.append(sock)
            status, _, _ = self.svc.request("GET", "/config")
            self.assertEqual(status, 200)
            self.assertEqual(self.svc.request("GET", "/config", headers={"connection": "close"})[0], 200)
        finally:
            for sock in sockets:
                sock.close()

    def test_floods_without_a_token_leave_the_signed_in_user_answered(self):
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]  # raised before the service started
        self.assertGreater(limit, 3200, f"the descriptor limit {limit} is too low for this test")
        screenshots = screenshots_body()
        stream = json.dumps({"model": "m", "max_tokens": 5, "stream": True,
                             "messages": [{"role": "user", "content": "x"}]}).encode()
        # A follow-up carries the conversation so far: a JSON body past what a connection holds of its own.
        follow_up = json.dumps({"model": "m", "max_tokens": 64, "stream": True, "messages": [
            {"role": "user", "content": "Earlier answer. " * 1250}]}).encode()
        clip, clip_type = multipart([("file", wav(), "clip.wav", "audio/wav")])

        def poll_without_body(port, filler=0):
            # `filler` headers of 1,000 bytes each, which the service parses and holds with the head.
            return (f"POST /auth/desktop/poll HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode()
                    + b"".join(b"x-filler-%02d: %s\r\n" % (i, b"a" * 1000) for i in range(filler))
                    + b"Content-Type: application/json\r\nContent-Length: 4096\r\n\r\n")

        def unfinished_headers(port):
            # Past 32,256 bytes a header buffer that doubles takes 64 KiB; within the 32 KiB limit.
            return (f"GET /config HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode()
                    + b"".join(b"x-filler-%02d: %s\r\n" % (i, b"a" * 1000) for i in range(40)))[:32700]

        floods = [
            ("polls whose body never comes", [(3000, poll_without_body)], True),
            ("32 KB of unfinished headers", [(2300, unfinished_headers)], True),
            # Each parsed head holds about 34 KB: they fill the header budget, and the service refuses
            # the rest, which come back at once.
            ("parsed heads of 30 KB whose body never comes",
             [(2300, lambda port: poll_without_body(port, filler=30)), (400, poll_without_body)], False),
        ]
        for name, parts, all_held in floods:
            with self.subTest(name):
                svc = Service("--test")  # of its own, so its peak is this flood's
                self.addCleanup(svc.stop)
                token = sign_in(self, svc)
                session = {"x-quorvane-session": token}
                self.assertEqual(svc.request("POST", "/__test/script", {"transcripts": [{"text": "heard"}]})[0], 200)
                asks = [
                    ("/config", "GET", "/config", None, session),
                    ("/account", "GET", "/account", None, session),
                    ("streamed answer", "POST", "/v1/messages?beta=true", stream,
                     {**session, "content-type": "application/json"}),
                    ("20 KB follow-up", "POST", "/v1/messages?beta=true", follow_up,
                     {**session, "content-type": "application/json", "x-quorvane-kind": "follow_up"}),
                    ("1 s transcription", "POST", "/v1/audio/transcriptions", clip, {**session, **clip_type}),
                    ("30 MiB of screenshots", "POST", "/v1/messages", screenshots,
                     {**session, "content-type": "application/json"}),
                ]
                resting = status_kb(svc, "VmRSS")
                held = [Flood(svc.port, request(svc.port), count) for count, request in parts]

                def full(refused_before):
                    # Either every connection is held, or one was just refused for want of room.
                    if all_held:
                        return all(flood.held() for flood in held)
                    return held[0].refusals > refused_before

                try:
                    for ask, method, path, body, headers in asks:
                        refused = held[0].refusals
                        self.assertTrue(wait_until(lambda: full(refused), 60), "the service never held the whole flood")
                        status, _, reply = svc.request(method, path, body, headers)
                        self.assertEqual(status, 200, f"{ask}: {reply[:200]!r}")
                finally:
                    for flood in held:
                        flood.close()
                if "sanitized" not in os.path.basename(BIN):  # the sanitizers keep freed memory on purpose
                    grown_mib = (status_kb(svc, "VmHWM") - resting) / 1024
                    self.assertLess(grown_mib, 350)

    def test_a_large_body_arrives_in_time_under_a_pipelined_flood(self):
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]  # raised before the service started
        self.assertGreater(limit, 2200, f"the descriptor limit {limit} is too low for this test")
        svc = Service()  # as the program runs it: every request takes its full path
        self.addCleanup(svc.stop)
        session = {"x-quorvane-session": sign_in_in_browser(self, svc)}
        user = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=60)
        user.request("GET", "/account", headers=session)
        res = user.getresponse()
        self.assertEqual((res.status, bool(res.read())), (200, True))
        head = f"GET /config HTTP/1.1\r\nHost: 127.0.0.1:{svc.port}\r\n"
        flood = PipelinedFlood(svc.port, (head + "\r\n").encode(), (head + "Connection: close\r\n\r\n").encode(), 2000)
        try:
            self.assertTrue(wait_until(lambda: flood.answered.value > 200000, 60), "the flood never got going")
            # Its 5 s start again with each MiB that comes, however slowly the flood lets it come.
            user.request("POST", "/v1/messages", screenshots_body(), {**session, "content-type": "application/json"})
            res = user.getresponse()
            answer = res.read()
            self.assertEqual(res.status, 200, answer[:200])
            self.assertIn(b"local Quorvane service", answer)
        finally:
            flood.close()
            user.close()

    def test_each_path_gives_one_log_line_as_it_was_sent(self):
        own = f"127.0.0.1:{self.svc.port}"
        cases = [
            ("control characters", b"GET /a%0D%0Ab%1B[31mred%5C HTTP/1.1", own, 404, "GET /a%0D%0Ab%1B[31mred%5C 404"),
            ("refused Host", b"GET /c%0Aforged%0D HTTP/1.1", "evil.example", 421, "GET /c%0Aforged%0D 421"),
            # Decoded, this one would read as a 200 of /account.
            ("encoded space", b"GET /account%20200 HTTP/1.1", own, 404, "GET /account%20200 404"),
            # U+202E would show what follows it reversed: "GET /x 400 404" on a terminal.
            ("bidi override", b"GET /x\xe2\x80\xae004 HTTP/1.1", own, 404, "GET /x\\xe2\\x80\\xae004 404"),
            ("bidi isolate", b"GET /y\xe2\x81\xa7z\xe2\x81\xa9 HTTP/1.1", own, 404, "GET /y\\xe2\\x81\\xa7z\\xe2\\x81\\xa9 404"),
            ("backslash", b"GET /b\\s HTTP/1.1", own, 404, "GET /b\\\\s 404"),
            # A reader that honours U+2028 or U+2029 starts a new line there; the others are bidi marks.
            ("line separator", b"GET /l\xe2\x80\xa8forged HTTP/1.1", own, 404, "GET /l\\xe2\\x80\\xa8forged 404"),
            ("bidi marks", b"GET /m\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c\xe2\x80\xa9 HTTP/1.1", own, 404,
             "GET /m\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c\\xe2\\x80\\xa9 404"),
            # Each byte that is not UTF-8 takes four when escaped; only a short prefix is written.
            ("32,000-byte path", b"GET /" + b"\xff" * 31999 + b" HTTP/1.1", own, 404,
             "GET /" + "\\xff" * 127 + "... (32000 bytes) 404"),
        ]
        for name, line, host, status, _ in cases:
            with self.subTest(name):
                got, _, _ = self.svc.raw(line + f"\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
                self.assertEqual(got, status)
        log = self.svc.stderr()
        raw = [c for c in "\x1b\r\u202e\u2067\u2069\u2028\u2029\u200e\u200f\u061c\ufffd" if c in log]
        self.assertEqual(raw, [], "written to the log unescaped")
        lines = log.split("\n")
        self.assertLessEqual(max(len(line.encode()) for line in lines), 1024, "a log line over 1 KiB")
        for name, _, _, _, logged in cases:
            with self.subTest(name):
                self.assertIn("quorvane-service: " + logged, lines)

    def test_pipelined_floods_leave_new_connections_answered_and_the_log_bounded(self):
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]  # raised before the service started
        self.assertGreater(limit, 6500, f"the descriptor limit {limit} is too low for this test")
        stream = json.dumps({"model": "m", "max_tokens": 5, "stream": True,
                             "messages": [{"role": "user", "content": "x"}]}).encode()
        # A failure bound only, far past the moment the answer comes: the speed is the benchmark's.
        patience = 10

        def ask(svc, method, path, body, headers):
            conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=patience)
            try:
                conn.request(method, path, body, headers)
                res = conn.getresponse()
                return res.status, res.read1(65536)
            except OSError as e:
                return type(e).__name__, b""
            finally:
                conn.close()

        for name, count, method, path in (("GET /config", 2000, "GET", "/config"),
                                          ("POST /auth/desktop/start", 500, "POST", "/auth/desktop/start")):
            with self.subTest(name):
                svc = Service()  # without --test, as the user's service runs
                self.addCleanup(svc.stop)
                token = sign_in_in_browser(self, svc)
                session = {"x-quorvane-session": token}
                head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{svc.port}\r\n"
                if method == "POST":
                    head += "Content-Length: 0\r\n"
                began = time.monotonic()
                flood = PipelinedFlood(svc.port, (head + "\r\n").encode(),
                                       (head + "Connection: close\r\n\r\n").encode(), count)
                idle = None
                try:
                    self.assertTrue(wait_until(flood.all_open, 60), "the flood never connected")
                    # Connections that send nothing wait in the listener's backlog until taken.
                    idle = Flood(svc.port, b"", 4000)
                    for what, method_, path_, body, headers in (
                            ("/config", "GET", "/config", None, session),
                            ("/account", "GET", "/account", None, session),
                            ("a streamed answer", "POST", "/v1/messages?beta=true", stream,
                             {**session, "content-type": "application/json"})):
                        status, start = ask(svc, method_, path_, body, headers)
                        self.assertEqual(status, 200, f"{what} on a new connection")
                        if body:
                            self.assertIn(b"message_start", start)
                finally:
                    if idle:
                        idle.close()
                    sent = flood.close()
                if method != "GET":
                    continue
                # The log: a few lines a second for the flood, with every request of it counted, and
                # each of the user's own.
                lines = []

                def counted():
                    nonlocal lines
                    lines = svc.stderr().splitlines()
                    total = 0
                    for line in lines:
                        if line == "quorvane-service: GET /config 200":
                            total += 1
                        folded = re.match(r"quorvane-service: \d+ more requests not written one by one: (.*)", line)
                        for part in folded.group(1).split(", ") if folded else ():
                            times, _, kind = part.partition(" \u00d7 ")
                            total += int(times) if kind == "GET /config 200" else 0
                    return total == sent + 1  # and the user's own

                self.assertTrue(wait_until(counted, 30), "requests of the flood missing from the log")
                seconds = time.monotonic() - began
                self.assertLess(len(lines), 100 * (seconds + 2), f"{len(lines)} lines for {sent} requests")
                for mine in ("GET /account 200", "POST /v1/messages 200"):
                    self.assertIn("quorvane-service: " + mine, lines)


class RequestLog(ServiceTest):
    def test_long_strings_are_kept_by_their_length(self):
        token = self.sign_in()
        image = "/9j/" + "A" * (2 * 1024 * 1024)
        longest = "\u00e9" * 8192  # 16 KiB, the longest string kept whole
        cut = "x" + "\u00e9" * 8192  # one byte more; 4 KiB would end inside a character
        body = {"model": "m", "max_tokens": 5, "messages": [{"role": "user", "content": [
            {"type": "image", "source": {"type": "base64", "media_type": "image/jpeg", "data": image}},
            {"type": "text", "text": longest}, {"type": "text", "text": cut}]}]}
        self.assertEqual(self.svc.request("POST", "/v1/messages", body, {"x-quorvane-session": token})[0], 200)
        self.assertEqual(self.svc.request("POST", "/__test/script", {"transcripts": [{"text": "ok"}]})[0], 200)
        form, headers = multipart([("file", wav(), "segment.wav", "audio/wav"), ("prompt", b"p" * 20000, None, None)])
        self.assertEqual(self.svc.request("POST", "/v1/audio/transcriptions", form,
                                          {**headers, "x-quorvane-session": token})[0], 200)
        status, log = self.svc.json("GET", "/__test/requests")
        self.assertEqual(status, 200)
        messages, transcription = [r for r in log["requests"] if r["path"].startswith("/v1/")]
        content = messages["body"]["messages"][0]["content"]
        cases = [
            ("screenshot", content[0]["source"]["data"], {"bytes": len(image), "head": image[:4096]}),
            ("16 KiB of text", content[1]["text"], longest),
            ("a byte more", content[2]["text"], {"bytes": 16385, "head": "x" + "\u00e9" * 2047}),
            ("form text", transcription["form"]["prompt"], {"bytes": 20000, "head": "p" * 4096}),
        ]
        for name, logged, expected in cases:
            with self.subTest(name):
                self.assertEqual(logged, expected)
        self.assertEqual(transcription["form"]["file"]["bytes"], len(wav()))

    def test_headers_are_kept_as_the_program_sends_them_and_no_more(self):
        session = {"x-quorvane-session": self.sign_in()}
        program = {"x-quorvane-kind": "explain", "user-agent": "Mozilla/5.0 " + "u" * 200}
        filler = {f"z-filler-{i:02d}": "a" * 1000 for i in range(30)}  # headers are kept by their names' order
        self.assertEqual(self.svc.request("GET", "/account", headers={**session, **program, **filler})[0], 200)
        status, log = self.svc.json("GET", "/__test/requests")
        self.assertEqual(status, 200)
        headers = log["requests"][-1]["headers"]
        for name, value in {**program, "x-quorvane-session": "[redacted]"}.items():
            self.assertEqual(headers[name], value, name)
        # Each long value by its size and start, and past 4 KiB of them only a count of the rest.
        self.assertEqual(headers["z-filler-00"], {"bytes": 1000, "head": "a" * 256})
        kept = sum(name.startswith("z-filler-") for name in headers)
        self.assertLess(kept, 16)
        self.assertEqual(log["requests"][-1]["headersLeftOut"], 30 - kept)

    def test_test_controls_take_small_bodies_only(self):
        pieces = ["word "] * 2000  # what the tests script
        self.assertEqual(self.svc.request("POST", "/__test/script", {"messages": [{"pieces": pieces}]})[0], 200)
        status, _, _ = self.svc.request("POST", "/__test/script", {"messages": [{"pieces": ["a" * 70000]}]})
        self.assertEqual(status, 413)


class RelayBudget(unittest.TestCase):
    """A second instance plays the upstream provider."""
    KEY = "upstream-key-3c9e1a"

    def setUp(self):
        self.upstream = Service("--test", env={"QUORVANE_SERVICE_API_KEY": self.KEY})
        self.addCleanup(self.upstream.stop)
        self.front = Service("--test", env={"QUORVANE_UPSTREAM_URL": self.upstream.base,
                                            "QUORVANE_UPSTREAM_KEY": self.KEY})
        self.addCleanup(self.front.stop)

    def probe(self, token):
        """The status a 32 MiB JSON body gets from its headers: 100 when the 64 MiB it counts fit."""
        sock = socket.create_connection(("127.0.0.1", self.front.port), timeout=60)
        try:
            sock.sendall((f"POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:{self.front.port}\r\n"
                          f"Content-Type: application/json\r\nx-quorvane-session: {token}\r\n"
                          f"Content-Length: {32 * 1024 * 1024}\r\nExpect: 100-continue\r\n\r\n").encode())
            return first_head(sock)[0]
        finally:
            sock.close()

    def test_a_relayed_body_counts_against_the_budget_while_the_upstream_streams(self):
        token = sign_in(self, self.front)
        relays = 20
        self.assertEqual(self.upstream.request("POST", "/__test/script",
                                               {"messages": [{"pieces": ["held"], "hold": True}] * relays})[0], 200)
        # Bodies of 7.5 MiB, one after another: each counts at most five times its size while it is
        # read, parsed and copied for the upstream, then its size while its relay lasts. Twenty held
        # relays leave 42 MiB of the 192, too little for the probe.
        text = "x" * (15 * 512 * 1024 - 200)
        body = json.dumps({"model": "m", "max_tokens": 5, "stream": True,
                           "messages": [{"role": "user", "content": text}]}).encode()
        self.assertEqual(self.probe(token), 100)
        streams = open_streams(self, self.front.port, token, body, relays)
        self.assertEqual(self.probe(token), 503, "the relayed bodies are counted while their relays last")
        self.assertEqual(self.upstream.request("POST", "/__test/release")[0], 200)
        finish_streams(self, streams)
        self.assertEqual(self.probe(token), 100, "each relay gives its body back as it ends")


class BusyPort(unittest.TestCase):
    def test_a_port_in_use_is_named_with_its_cause(self):
        first = Service()
        try:
            second = subprocess.run([BIN, "--port", str(first.port)], capture_output=True, text=True, timeout=30)
            self.assertEqual(second.returncode, 1)
            self.assertIn(f"quorvane-service: cannot listen on 127.0.0.1:{first.port}: address already in use",
                          second.stderr)
        finally:
            first.stop()


@unittest.skipUnless(shutil.which("espeak-ng") and shutil.which("sox"), "espeak-ng and sox are needed")
class OfflineTranscription(ServiceTest):
    def transcribe(self, token, clip, prompt=b"context"):
        body, headers = multipart([("file", clip, "segment.wav", "audio/wav"), ("prompt", prompt, None, None)])
        status, reply = self.svc.json("POST", "/v1/audio/transcriptions", body,
                                      {**headers, "x-quorvane-session": token})
        self.assertEqual(status, 200, reply)
        return reply["text"]

    def test_speech_gives_words_and_silence_gives_nothing(self):
        token = self.sign_in()
        with tempfile.TemporaryDirectory() as tmp:
            spoken = os.path.join(tmp, "spoken.wav")
            subprocess.run(["espeak-ng", "-w", spoken, "Can you explain how a hash map works and why lookups are "
                            "fast"], check=True)
            segment = os.path.join(tmp, "segment.wav")  # what the program uploads: 16 kHz mono 16-bit
            subprocess.run(["sox", spoken, "-r", "16000", "-c", "1", "-b", "16", segment], check=True)
            stereo = os.path.join(tmp, "stereo.wav")  # another layout the decoder must resample and mix
            subprocess.run(["sox", spoken, "-r", "22050", "-c", "2", "-e", "floating-point", "-b", "32", stereo],
                           check=True)
            clips = {name: Path(path).read_bytes() for name, path in (("segment", segment), ("stereo", stereo))}
        for name, clip in clips.items():
            with self.subTest(name):
                text = self.transcribe(token, clip)
                self.assertRegex(text, r"[a-z]+", f"{name} gave no words")
        self.assertEqual(self.transcribe(token, wav(b"\x00\x00" * 32000)), "")
        self.assertEqual(self.transcribe(token, wav(b"")), "")

        log = [r for r in self.svc.json("GET", "/__test/requests")[1]["requests"]
               if r["path"] == "/v1/audio/transcriptions"]
        self.assertEqual(len(log), 4)
        self.assertEqual(log[0]["form"]["prompt"], "context")
        self.assertEqual(log[0]["headers"]["x-quorvane-session"], "[redacted]")
        status, _, kept = self.svc.request("GET", log[0]["clip"])
        self.assertEqual((status, kept), (200, clips["segment"]))

    def test_scripted_transcripts_come_first(self):
        token = self.sign_in()
        self.assertEqual(self.svc.request("POST", "/__test/script", {"transcripts": [
            {"text": "scripted words"}, {"status": 500, "message": "Transcription failed on purpose."}]})[0], 200)
        self.assertEqual(self.transcribe(token, wav()), "scripted words")
        body, headers = multipart([("file", wav(), "segment.wav", "audio/wav")])
        status, reply = self.svc.json("POST", "/v1/audio/transcriptions", body, {**headers, "x-quorvane-session": token})
        self.assertEqual((status, message_of(reply)), (500, "Transcription failed on purpose."))
        self.assertEqual(self.transcribe(token, wav()), "")

    def test_missing_model_is_a_clear_503(self):
        other = Service("--test", env={"QUORVANE_SPHINX_MODEL_DIR": "/nonexistent"})
        try:
            _, started = other.json("POST", "/auth/desktop/start")
            _, reply = other.json("POST", "/auth/desktop/poll", {"id": started["id"], "secret": started["secret"]})
            loud = wav(b"\x00\x40\x00\xc0" * 8000)
            body, headers = multipart([("file", loud, "segment.wav", "audio/wav")])
            status, err = other.json("POST", "/v1/audio/transcriptions", body,
                                     {**headers, "x-quorvane-session": reply["token"]})
            self.assertEqual(status, 503)
            self.assertTrue(message_of(err).startswith("Transcription "))
        finally:
            other.stop()


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        BIN = sys.argv.pop(1)
    if not BIN:
        sys.exit("usage: test_service.py PATH_TO_quorvane-service")
    raise_descriptor_limit()
    unittest.main(verbosity=2)
