"""The recording commands in the real program: pages start and stop listening through the page
bridge, every page hears `recording-changed`, a spoken sentence reaches the chat page as an
`audio-segment`, quitting while recording ends with 0, and a missing sound server is reported at
start-up without stopping the program."""

import os
import subprocess

from harness import PageError, main, wait_until
from pulse_server import PulseServer


def events(page, name):
    return [payload for event, payload in page.events() if event == name]


def test_pages_record_and_receive_clips(s):
    with PulseServer() as pulse:
        sentence = os.path.join(pulse.dir, "sentence.wav")
        raw = os.path.join(pulse.dir, "raw.wav")
        subprocess.run(["espeak-ng", "-w", raw, "Tell me about a project you are proud of."], check=True)
        subprocess.run(["sox", raw, sentence, "pad", "0.5", "0"], check=True)

        app = s.start_app(driver=True, env={"PULSE_SERVER": pulse.server})
        app.wait_pages()
        chat, island = app.page("chat"), app.page("island")
        for page in (chat, island):
            page.listen("recording-changed")
        chat.listen("audio-segment")

        assert chat.invoke("start_recording") is None
        wait_until(lambda: events(island, "recording-changed") == [True], what="recording-changed true on the island")
        assert pulse.recording_streams() == 2

        assert pulse.play(PulseServer.MIC_FEED, sentence).wait(30) == 0
        clip = wait_until(lambda: events(chat, "audio-segment"), 10, what="the clip")[0]
        assert set(clip) == {"wav_base64", "duration_ms", "ended_at"}, clip.keys()
        assert 1500 < clip["duration_ms"] < 5000, clip["duration_ms"]

        assert chat.invoke("stop_recording") is None
        wait_until(lambda: events(chat, "recording-changed") == [True, False], what="recording-changed false")
        wait_until(lambda: pulse.recording_streams() == 0, 10, what="the captures to close")
        assert chat.invoke("stop_recording") is None
        assert events(island, "recording-changed") == [True, False]

        # Quitting while recording still ends the process cleanly.
        assert chat.invoke("start_recording") is None
        chat.eval("bridge.invoke('quit_app');")
        assert app.wait_exit() == 0
    assert "spoken answers unavailable" not in "\n".join(app.stderr.snapshot())


def test_missing_sound_server_is_reported_and_recording_rejected(s):
    app = s.start_app(driver=True, env={"PULSE_SERVER": "unix:" + os.path.join(s.tmp, "no-sound-server")})
    app.wait_stderr(r"^Quorvane: cannot connect to the sound server: .+; spoken answers unavailable until a "
                    r"microphone is connected\.$")
    app.wait_stderr(r"^Quorvane: cannot connect to the sound server: .+; meeting/system audio capture unavailable\.$")
    app.wait_pages()
    try:
        app.page("chat").invoke("start_recording")
    except PageError as err:
        assert err.type == "string" and err.error.startswith("cannot connect to the sound server: "), err.error
    else:
        raise AssertionError("start_recording did not reject")


if __name__ == "__main__":
    main([test_pages_record_and_receive_clips, test_missing_sound_server_is_reported_and_recording_rejected])
