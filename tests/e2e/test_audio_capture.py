"""Listening through a real PulseAudio server: the audio module's real capture, driven by a small
program that prints every event, hears a sentence on the speakers and another on the microphone and
sends one clip for each; nothing is heard after a stop; the process still ends with 0 when it exits
while recording; a stop ends a start that waits for a stopped sound server."""

import base64
import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

from harness import wait_until
from pulse_server import PulseServer

BUILD_DIR = os.environ.get("QUORVANE_BUILD_DIR",
                           os.path.join(os.path.dirname(__file__), "..", "..", "build"))
DRIVER = os.path.join(BUILD_DIR, "tests", "integration", "quorvane_audio_driver")

PREROLL_MS = 300
HANGOVER_MS = 810
# Frame rounding (30 ms at each end), the resampler and the sound server's own buffering.
DURATION_TOLERANCE_MS = 250


class Driver:
    """The driver process with its output lines collected as they come."""

    def __init__(self, env):
        self.process = subprocess.Popen([DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env, text=True)
        self.lines = []
        self.stderr = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(self.process.stdout, self.lines), daemon=True).start()
        threading.Thread(target=self._read, args=(self.process.stderr, self.stderr), daemon=True).start()

    def _read(self, stream, into):
        for line in stream:
            with self.lock:
                into.append(json.loads(line) if into is self.lines else line)

    def events(self, name):
        with self.lock:
            return [line["payload"] for line in self.lines if line.get("event") == name]

    def replies(self, name):
        with self.lock:
            return [line for line in self.lines if line.get("reply") == name]

    def thread_count(self):
        return len(os.listdir(f"/proc/{self.process.pid}/task"))

    def stderr_text(self):
        with self.lock:
            return "".join(self.stderr)

    def command(self, name, deadline_s=20):
        """Sends a command and returns its reply."""
        with self.lock:
            seen = sum(1 for line in self.lines if line.get("reply") == name)
        self.process.stdin.write(name + "\n")
        self.process.stdin.flush()

        def replied():
            with self.lock:
                replies = [line for line in self.lines if line.get("reply") == name]
            return replies[seen] if len(replies) > seen else None

        return wait_until(replied, deadline_s, what=f"the reply to {name}")

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.flush()
            except BrokenPipeError:
                pass
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except BrokenPipeError:
                pass


def speak(folder, name, text):
    """Writes a spoken sentence to a WAV file; returns its path and how long the voice is heard (ms)."""
    raw = os.path.join(folder, name + "-raw.wav")
    path = os.path.join(folder, name + ".wav")
    subprocess.run(["espeak-ng", "-w", raw, text], check=True)
    # Half a second of silence first, so the clip's pre-roll is whole however soon playback starts.
    subprocess.run(["sox", raw, path, "pad", "0.5", "0"], check=True)
    with wave.open(path) as w:
        rate, count = w.getframerate(), w.getnframes()
        samples = struct.unpack(f"<{count}h", w.readframes(count))
    heard = [i for i, x in enumerate(samples) if abs(x) > 300]
    return path, (heard[-1] - heard[0]) * 1000 / rate


def wav_samples(payload):
    data = base64.b64decode(payload["wav_base64"], validate=True)
    assert data[:4] == b"RIFF" and data[8:16] == b"WAVEfmt ", "not a WAV file"
    channels, rate = struct.unpack("<HI", data[22:28])
    assert (channels, rate) == (1, 16000), (channels, rate)
    (size,) = struct.unpack("<I", data[40:44])
    assert size == len(data) - 44
    return size // 2


def connections_waiting(pulse):
    """Connections to the sound server's socket, those a stopped server has not taken yet included."""
    with open("/proc/net/unix") as f:
        return sum(1 for line in f if line.rstrip().endswith(" " + pulse.socket))


class AudioCaptureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="quorvane-speech-")
        cls.long_wav, cls.long_ms = speak(
            cls.folder, "long", "The quick brown fox jumps over the lazy dog while the band plays a long song.")
        cls.short_wav, cls.short_ms = speak(cls.folder, "short", "Hello there.")
        assert cls.long_ms > cls.short_ms + 2000

    def setUp(self):
        self.pulse = PulseServer().__enter__()
        self.addCleanup(self.pulse.__exit__, None, None, None)

    def start_driver(self, **env):
        driver = Driver(self.pulse.env(**env))
        self.addCleanup(driver.close)
        return driver

    def test_one_clip_per_utterance_and_nothing_after_stop(self):
        driver = self.start_driver()
        self.assertTrue(driver.command("probe")["ok"])
        self.assertNotIn("Quorvane:", driver.stderr_text())

        self.assertEqual(driver.command("start"), {"reply": "start", "ok": True, "error": ""})
        self.assertEqual(driver.events("recording-changed"), [True])
        self.assertEqual(self.pulse.recording_streams(), 2)

        started = time.time() * 1000
        players = [self.pulse.play(PulseServer.SPEAKERS, self.long_wav),
                   self.pulse.play(PulseServer.MIC_FEED, self.short_wav)]
        for player in players:
            self.assertEqual(player.wait(30), 0)
        clips = wait_until(lambda: len(driver.events("audio-segment")) >= 2 and driver.events("audio-segment"), 10,
                           what="two clips")
        self.assertEqual(len(clips), 2, [c["duration_ms"] for c in clips])

        for clip in clips:
            self.assertEqual(list(clip.keys()), ["wav_base64", "duration_ms", "ended_at"])
            self.assertEqual(wav_samples(clip) * 1000 // 16000, clip["duration_ms"])
            self.assertGreater(clip["ended_at"], started)
            self.assertLess(clip["ended_at"], time.time() * 1000 + 1)
        # The two sentences overlap in time, yet each clip holds one of them: pre-roll, the voice and
        # the hangover.
        durations = sorted(clip["duration_ms"] for clip in clips)
        for got, voice in zip(durations, sorted([self.short_ms, self.long_ms])):
            self.assertAlmostEqual(got, voice + PREROLL_MS + HANGOVER_MS, delta=DURATION_TOLERANCE_MS,
                                   msg=f"clips {durations}, voices {self.short_ms:.0f} and {self.long_ms:.0f} ms")

        self.assertTrue(driver.command("stop")["ok"])
        self.assertEqual(driver.events("recording-changed"), [True, False])
        wait_until(lambda: self.pulse.recording_streams() == 0, 10, what="the captures to close")
        for sink in (PulseServer.SPEAKERS, PulseServer.MIC_FEED):
            self.assertEqual(self.pulse.play(sink, self.short_wav).wait(30), 0)
        # Once the driver is down to its main thread, no capture or segmenter is left to send a clip;
        # the reply to one more command then comes after every line they wrote.
        wait_until(lambda: driver.thread_count() == 1, 10, what="the capture and segmenter threads to end")
        self.assertTrue(driver.command("stop")["ok"])
        self.assertEqual(len(driver.events("audio-segment")), 2)
        self.assertEqual(driver.events("recording-changed"), [True, False])

    def test_exit_while_recording_ends_with_zero(self):
        driver = self.start_driver()
        self.assertTrue(driver.command("start")["ok"])
        player = self.pulse.play(PulseServer.SPEAKERS, self.long_wav)
        self.addCleanup(player.wait)
        # Leave while the sentence plays into the captured speakers.
        wait_until(lambda: self.pulse.playing_streams() == 1, 10, what="the sentence to play")
        driver.process.stdin.write("exit\n")
        driver.process.stdin.flush()
        self.assertEqual(driver.process.wait(20), 0, driver.stderr_text())

    def test_server_gone_while_recording_is_reported_and_stop_still_works(self):
        driver = self.start_driver()
        self.assertTrue(driver.command("start")["ok"])
        self.pulse.process.kill()
        self.pulse.process.wait()
        lines = wait_until(lambda: len(driver.stderr_text().splitlines()) >= 2 and driver.stderr_text().splitlines(), 10,
                           what="two stream errors")
        self.assertEqual(sorted(line.split(" stream error: ")[0] for line in lines),
                         ["Quorvane: microphone", "Quorvane: system-audio"])
        self.assertTrue(driver.command("stop")["ok"])
        self.assertEqual(driver.events("recording-changed"), [True, False])

    def test_speakers_monitor_is_not_taken_for_a_microphone(self):
        bare = PulseServer(microphone=False).__enter__()
        self.addCleanup(bare.__exit__, None, None, None)
        self.assertEqual(bare.pactl("get-default-source").strip(), PulseServer.SPEAKERS + ".monitor")
        driver = Driver(bare.env())
        self.addCleanup(driver.close)
        driver.command("probe")
        self.assertEqual(driver.stderr_text(), "Quorvane: no microphone found; spoken answers unavailable until a "
                                               "microphone is connected.\n")
        self.assertEqual(driver.command("start"), {"reply": "start", "ok": False, "error": "no microphone found"})
        self.assertEqual(driver.events("recording-changed"), [])
        self.assertEqual(bare.recording_streams(), 0)

    def test_stop_during_a_start_on_a_stopped_server_ends_it(self):
        driver = self.start_driver()
        self.pulse.process.send_signal(signal.SIGSTOP)
        try:
            before = connections_waiting(self.pulse)
            driver.process.stdin.write("start\n")
            driver.process.stdin.flush()
            wait_until(lambda: connections_waiting(self.pulse) > before, 10, what="the start asking the stopped server")
            self.assertEqual(driver.command("stop"), {"reply": "stop", "ok": True, "error": ""})
            answers = wait_until(lambda: driver.replies("start"), 10, what="the start's answer")
            self.assertEqual(answers, [{"reply": "start", "ok": False,
                                        "error": "recording was stopped before it started"}])
        finally:
            self.pulse.process.send_signal(signal.SIGCONT)
        # What the start left behind ends by itself once the server answers; nothing records.
        wait_until(lambda: driver.thread_count() == 1, 20, what="the start's threads to end")
        self.assertEqual(self.pulse.recording_streams(), 0)
        self.assertEqual(driver.events("recording-changed"), [])
        # The server answers again: the next start records.
        self.assertTrue(driver.command("start")["ok"])
        self.assertEqual(self.pulse.recording_streams(), 2)

    def test_no_sound_server(self):
        driver = self.start_driver(PULSE_SERVER="unix:" + os.path.join(self.pulse.dir, "absent"))
        driver.command("probe")
        lines = driver.stderr_text().splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], r"^Quorvane: cannot connect to the sound server: .+; spoken answers "
                                   r"unavailable until a microphone is connected\.$")
        self.assertRegex(lines[1], r"^Quorvane: cannot connect to the sound server: .+; meeting/system "
                                   r"audio capture unavailable\.$")
        reply = driver.command("start")
        self.assertFalse(reply["ok"])
        self.assertTrue(reply["error"].startswith("cannot connect to the sound server: "), reply)
        self.assertEqual(driver.events("recording-changed"), [])


if __name__ == "__main__":
    if not os.path.exists(DRIVER):
        sys.exit(f"{DRIVER} is missing; build the quorvane_audio_driver target")
    unittest.main(verbosity=2)
