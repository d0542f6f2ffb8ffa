#!/usr/bin/env python3
"""Latency from the end of speech to the `audio-segment` event, through a private PulseAudio server
and the audio module's real capture (the driver of tests/integration). A spoken sentence is played
into the speakers; the end of speech is the end of its last 30 ms window louder than the detector's
threshold floor, counted from the moment paplay is launched (so the player's own start-up counts
against us). The figure that matters is the latency beyond the 810 ms silence hangover.

Usage: bench/audio_latency.py [BUILD_DIR] [REPEATS]"""

import json
import math
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import wait_until  # noqa: E402
from pulse_server import PulseServer  # noqa: E402

HANGOVER_MS = 810
THRESHOLD_FLOOR = 0.006


def sentence(folder, index):
    raw = os.path.join(folder, f"raw{index}.wav")
    path = os.path.join(folder, f"s{index}.wav")
    subprocess.run(["espeak-ng", "-w", raw, f"Sentence number {index} ends right here."], check=True)
    subprocess.run(["sox", raw, path, "pad", "0.5", "2.0"], check=True)
    with wave.open(path) as w:
        rate, count = w.getframerate(), w.getnframes()
        samples = struct.unpack(f"<{count}h", w.readframes(count))
    window = int(rate * 0.03)
    end = 0
    for start in range(0, count - window, window):
        chunk = samples[start:start + window]
        rms = math.sqrt(sum((x / 32768.0) ** 2 for x in chunk) / window)
        if rms > THRESHOLD_FLOOR:
            end = start + window
    return path, end * 1000.0 / rate


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    driver_path = os.path.join(build, "tests", "integration", "quorvane_audio_driver")
    folder = tempfile.mkdtemp(prefix="quorvane-latency-")
    with PulseServer() as pulse:
        driver = subprocess.Popen([driver_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  env=pulse.env())
        clips = []

        def read():
            for line in driver.stdout:
                message = json.loads(line)
                if message.get("event") == "audio-segment":
                    clips.append((message["payload"]["duration_ms"], message["payload"]["ended_at"]))

        threading.Thread(target=read, daemon=True).start()
        driver.stdin.write("start\n")
        driver.stdin.flush()
        wait_until(lambda: pulse.recording_streams() == 2, 20, what="the captures")
        beyond = []
        # The first player launched against a fresh server starts late (library and client set-up),
        # which is not ours to count: one warm-up sentence first.
        for index in range(-1, repeats):
            path, speech_end_ms = sentence(folder, index + 1)
            seen = len(clips)
            launched = time.time() * 1000.0
            player = pulse.play(PulseServer.SPEAKERS, path)
            wait_until(lambda: len(clips) > seen, 20, what="the clip")
            player.wait()
            duration_ms, ended_at = clips[seen]
            latency = ended_at - (launched + speech_end_ms)
            if index < 0:
                continue
            beyond.append(latency - HANGOVER_MS)
            print(f"run {index}: end of speech to event {latency:.0f} ms ({latency - HANGOVER_MS:+.0f} ms beyond the hangover; clip {duration_ms} ms, speech ends at {speech_end_ms:.0f} ms)")
        driver.stdin.write("quit\n")
        driver.stdin.flush()
        driver.wait(20)
    print(f"beyond the {HANGOVER_MS} ms hangover: median {statistics.median(beyond):.0f} ms, "
          f"max {max(beyond):.0f} ms (goal: within 100 ms)")


if __name__ == "__main__":
    main()
