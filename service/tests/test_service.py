#!/usr/bin/env python3
"""Black-box tests of quorvane-service over loopback: the device sign-in road, malformed
requests, CORS, offline transcription and the absence of test controls without --test.

Usage: test_service.py PATH_TO_quorvane-service (or QUORVANE_SERVICE_BIN in the environment).
"""
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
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
        conn.request(method, path, body=body, headers=headers)
        res = conn.getresponse()
        data = res.read()
        conn.close()
        return res.status, {k.lower(): v for k, v in res.getheaders()}, data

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
        self.log.close()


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
        status, started = self.svc.json("POST", "/auth/desktop/start")
        self.assertEqual(status, 200)
        status, reply = self.svc.json("POST", "/auth/desktop/poll", {"id": started["id"], "secret": started["secret"]})
        self.assertEqual(status, 200)
        return reply["token"]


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

        form = urllib.parse.urlencode({"code": started["userCode"], "action": "confirm"}).encode()
        status, _, done = self.svc.request("POST", "/device/confirm", form,
                                           {"content-type": "application/x-www-form-urlencoded"})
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
        form = urllib.parse.urlencode({"code": started["userCode"], "action": "deny"}).encode()
        self.assertEqual(self.svc.request("POST", "/device/confirm", form,
                                          {"content-type": "application/x-www-form-urlencoded"})[0], 200)
        poll = {"id": started["id"], "secret": started["secret"]}
        status, body = self.svc.json("POST", "/auth/desktop/poll", poll)
        self.assertEqual(status, 403)
        self.assertTrue(message_of(body))

        self.assertEqual(self.svc.request("POST", "/__test/config", {"signInTtlMs": 0})[0], 200)
        _, started = self.svc.json("POST", "/auth/desktop/start")
        self.assertEqual(self.svc.request("GET", f"/device?code={started['userCode']}")[0], 404)
        form = urllib.parse.urlencode({"code": started["userCode"], "action": "confirm"}).encode()
        self.assertEqual(self.svc.request("POST", "/device/confirm", form,
                                          {"content-type": "application/x-www-form-urlencoded"})[0], 404)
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
        form_h = {"content-type": "application/x-www-form-urlencoded"}
        cases = [
            ("poll body not JSON", "POST", "/auth/desktop/poll", b"{id:", {}, 400, "not valid JSON"),
            ("poll body a list", "POST", "/auth/desktop/poll", [1, 2], {}, 400, '"id"'),
            ("poll id a number", "POST", "/auth/desktop/poll", {"id": 7, "secret": "x"}, {}, 400, '"id"'),
            ("poll unknown id", "POST", "/auth/desktop/poll", {"id": "nope", "secret": "x"}, {}, 404, "Unknown"),
            ("account without session", "GET", "/account", None, {}, 401, "Please sign in"),
            ("logout with unknown token", "POST", "/auth/logout", None, {"x-quorvane-session": "qvs_x"}, 401,
             "Please sign in"),
            ("messages without session", "POST", "/v1/messages?beta=true", ok_msg, {}, 401, "Please sign in"),
            ("messages placeholder key only", "POST", "/v1/messages", ok_msg,
             {"x-api-key": "placeholder-token-for-relays"}, 401, "Please sign in"),
            ("messages body not JSON", "POST", "/v1/messages", b"not json", s, 400, "not valid JSON"),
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
            ("header over 8 KB", "POST", "/v1/messages", ok_msg,
             {**s, "x-quorvane-custom-prompt": "%D0%96" * 1400, "x-quorvane-custom-prompt-encoding": "percent"}, 400,
             "header is longer than 8 KB"),
            ("multipart without its closing boundary", "POST", "/v1/audio/transcriptions",
             not_wav[: not_wav.rindex(b"--qvtest")], {**s, **not_wav_h}, 400, "body is malformed"),
            ("body over 32 MB", "POST", "/v1/messages", b"x" * (33 * 1024 * 1024), s, 413, "too large"),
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
    def test_preflight_echoes_requested_headers(self):
        asked = "content-type,x-quorvane-session,x-quorvane-custom-prompt-encoding,anthropic-version"
        for path in ("/v1/messages", "/v1/audio/transcriptions", "/anything"):
            status, headers, _ = self.svc.request("OPTIONS", path, None, {
                "Origin": "quorvane://localhost", "Access-Control-Request-Method": "POST",
                "Access-Control-Request-Headers": asked})
            self.assertEqual(status, 204, path)
            self.assertEqual(headers["access-control-allow-headers"], asked)
            self.assertIn("POST", headers["access-control-allow-methods"])
            self.assertEqual(headers["access-control-allow-origin"], "*")

    def test_every_answer_allows_the_pages_and_exposes_retry_headers(self):
        for method, path in (("GET", "/config"), ("GET", "/account"), ("GET", "/nowhere"), ("GET", "/signup")):
            _, headers, _ = self.svc.request(method, path, None, {"Origin": "null"})
            self.assertEqual(headers["access-control-allow-origin"], "*", path)
            exposed = [h.strip() for h in headers["access-control-expose-headers"].split(",")]
            for name in ("retry-after", "retry-after-ms", "x-should-retry"):
                self.assertIn(name, exposed)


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
            subprocess.run(["sox", spoken, "-r", "44100", "-c", "2", "-e", "floating-point", "-b", "32", stereo],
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
    unittest.main(verbosity=2)
