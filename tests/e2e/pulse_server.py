"""A private PulseAudio server for tests: a null sink as the speakers and a second null sink whose
monitor is remapped as the microphone, so the default source is not the speakers' monitor and the
two captures hear different things. Everything lives in a temporary folder; nothing touches the
user's own sound server."""

import os
import shutil
import subprocess
import tempfile

from harness import TimeoutError, wait_until


class PulseServer:
    SPEAKERS = "speakers"
    MIC_FEED = "mic_feed"
    MICROPHONE = "microphone"

    def __init__(self, microphone=True):
        """Without a microphone the server has the speakers alone, and their monitor becomes its
        default source."""
        self.microphone = microphone
        self.dir = tempfile.mkdtemp(prefix="quorvane-pulse-")
        self.socket = os.path.join(self.dir, "native")
        self.server = "unix:" + self.socket
        self.process = None

    def env(self, **extra):
        env = dict(os.environ)
        env.update(
            PULSE_SERVER=self.server,
            PULSE_RUNTIME_PATH=os.path.join(self.dir, "run"),
            PULSE_STATE_PATH=os.path.join(self.dir, "state"),
            PULSE_COOKIE=os.path.join(self.dir, "cookie"),
            HOME=self.dir,
            XDG_RUNTIME_DIR=self.dir,
        )
        env.pop("DISPLAY", None)
        env.update(extra)
        return env

    def __enter__(self):
        # -n skips the default script; as root the server also needs --system=false to stay per-user.
        self.log = open(os.path.join(self.dir, "pulseaudio.log"), "wb")
        modules = [
            f"module-native-protocol-unix socket={self.socket} auth-anonymous=1",
            f"module-null-sink sink_name={self.SPEAKERS} sink_properties=device.description=Speakers",
        ]
        if self.microphone:
            modules += [
                f"module-null-sink sink_name={self.MIC_FEED} sink_properties=device.description=Microphone-feed",
                f"module-remap-source source_name={self.MICROPHONE} master={self.MIC_FEED}.monitor "
                "source_properties=device.description=Microphone",
            ]
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
             "--disallow-exit", "--use-pid-file=no", "--log-target=stderr"]
            + [arg for module in modules for arg in ("-L", module)],
            env=self.env(), stdout=self.log, stderr=subprocess.STDOUT)
        try:
            wait_until(lambda: self.pactl_ok("info"), 10, what="the test sound server")
        except TimeoutError:
            self.__exit__(None, None, None)
            raise
        self.pactl("set-default-sink", self.SPEAKERS)
        if self.microphone:
            self.pactl("set-default-source", self.MICROPHONE)
        return self

    def __exit__(self, *exc):
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def pactl_ok(self, *args):
        if self.process.poll() is not None:
            raise RuntimeError("the test sound server ended")
        return subprocess.run(["pactl", *args], env=self.env(), capture_output=True).returncode == 0

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env(), capture_output=True, text=True, check=True).stdout

    def _client_streams(self, kind):
        # The remapped microphone records its feed's monitor itself; only client streams count.
        return len([line for line in self.pactl("list", "short", kind).splitlines() if "protocol-native" in line])

    def recording_streams(self):
        """How many client record streams are connected to the server."""
        return self._client_streams("source-outputs")

    def playing_streams(self):
        """How many client playback streams are connected to the server."""
        return self._client_streams("sink-inputs")

    def play(self, sink, wav_path):
        """Starts playing a file into a sink; returns the player process."""
        return subprocess.Popen(["paplay", f"--device={sink}", wav_path], env=self.env())
