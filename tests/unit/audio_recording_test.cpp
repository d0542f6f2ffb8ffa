/*
 * Tests the recording commands against a fake sound input that logs each build, play and drop and
 * can be made to fail or hang at any call. A start opens the default microphone and then one
 * system-audio source, emitting recording-changed "true"; a stop emits "false" and ends the
 * captures on a thread of its own, so tests wait for that with wait_until. Further cases cover
 * failures at each step, a sound server that hangs with a stop or the time limit giving up on the
 * start, threads that cannot start, sample conversion, loopback name matching and the start-up
 * probe. The input's use_count falling to 2 shows that every capture thread has let go of it.
 */
#include <gtest/gtest.h>

#include <future>

#include "audio/audio.hpp"
#include "support/audio_fakes.hpp"

namespace {

using namespace quorvane;
using platform::AudioDevice;
using platform::InputConfig;
using platform::SampleFormat;
using testing_audio::EventRecordingApp;
using testing_audio::FakeAudioInput;
using testing_audio::start_and_wait;
using testing_audio::wait_until;

// Only the listed device fields are set; the build, play and config fields keep their defaults, so
// the device opens and plays unless a test breaks it.
FakeAudioInput::Device device(std::string id, std::string name, bool monitor = false, bool default_monitor = false) {
  FakeAudioInput::Device d;
  d.device = AudioDevice{id, name, monitor, default_monitor};
  return d;
}

// A microphone, a monitor of some other output and the default output's monitor, listed in that
// order.
std::shared_ptr<FakeAudioInput> desktop() {
  // default_id names the microphone. speakers.monitor is listed after hdmi.monitor but is the only
  // one flagged as the default output's monitor, and the tests expect it to be chosen.
  auto input = std::make_shared<FakeAudioInput>();
  input->devices = {device("mic", "Built-in Microphone"), device("hdmi.monitor", "Monitor of HDMI", true),
                    device("speakers.monitor", "Monitor of Speakers", true, true)};
  input->default_id = "mic";
  return input;
}

// Payload strings of the named event, in the order they were emitted.
std::vector<std::string> payloads(EventRecordingApp& app, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : app.events_named(name)) out.push_back(e.payload);
  return out;
}

struct Recording : ::testing::Test {
  EventRecordingApp app;
  std::shared_ptr<FakeAudioInput> input = desktop();
  std::unique_ptr<audio::AudioState> state;
  // A unique_ptr so each test gets a fresh state and DroppingTheStateStopsTheCaptures can destroy
  // it partway through.
  void SetUp() override { state = std::make_unique<audio::AudioState>(input); }
  bool all_dropped() { return input->playing().empty(); }
  // Each capture thread holds the sound system; once they have all ended only the test and the state do.
  bool captures_ended() { return input.use_count() == 2; }
};

TEST_F(Recording, StartsMicrophoneAndDefaultOutputMonitorThenStops) {
  ASSERT_TRUE(start_and_wait(app, *state));
  EXPECT_TRUE(state->recording());
  EXPECT_EQ(input->playing(), (std::vector<std::string>{"mic", "speakers.monitor"}));
  EXPECT_EQ(payloads(app, "recording-changed"), (std::vector<std::string>{"true"}));

  ASSERT_TRUE(audio::stop_all_captures(app, *state));
  EXPECT_FALSE(state->recording());
  EXPECT_EQ(payloads(app, "recording-changed"), (std::vector<std::string>{"true", "false"}));
  // The stop returns before the captures end; they end on their own thread, microphone first.
  ASSERT_TRUE(wait_until([&] { return all_dropped(); }));
  const auto log = input->log();
  EXPECT_LT(std::find(log.begin(), log.end(), "drop:mic"), std::find(log.begin(), log.end(), "drop:speakers.monitor"));
}

TEST_F(Recording, StopWithNothingRunningRepliesAndEmitsNothing) {
  // Stopping with no captures running still succeeds, but emits no "false" because nothing was
  // announced.
  EXPECT_TRUE(audio::stop_all_captures(app, *state));
  EXPECT_TRUE(app.events().empty());
}

TEST_F(Recording, StartWhileRecordingJoinsTheOldCapturesFirstWithoutAFalse) {
  ASSERT_TRUE(start_and_wait(app, *state));
  ASSERT_TRUE(start_and_wait(app, *state));
  EXPECT_EQ(payloads(app, "recording-changed"), (std::vector<std::string>{"true", "true"}));
  // The log shows the second start dropping both old captures before it builds new ones, and the
  // payloads show it emits no "false" in between.
  EXPECT_EQ(input->log(), (std::vector<std::string>{"build:mic", "play:mic", "build:speakers.monitor",
                                                    "play:speakers.monitor", "drop:mic", "drop:speakers.monitor",
                                                    "build:mic", "play:mic", "build:speakers.monitor",
                                                    "play:speakers.monitor"}));
}

// With no default input there is no microphone; list_calls of 0 shows the start fails before it
// lists devices to look for system audio.
TEST_F(Recording, NoMicrophoneRejectsAndLooksNoFurther) {
  input->default_id.reset();
  auto started = start_and_wait(app, *state);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no microphone found");
  EXPECT_TRUE(app.events().empty());
  EXPECT_FALSE(state->recording());
  EXPECT_EQ(input->list_calls, 0);
}

TEST_F(Recording, MicrophoneFailuresRejectWithTheirText) {
  struct Case {
    const char* name;
    std::function<void(FakeAudioInput::Device&)> breaks;
    std::string error;
  };
  // Each case breaks the microphone at one stage: reading its settings, an unsupported sample
  // format, building the stream, or playing it. Each case gets a fresh input and state, while the
  // app is shared so the final check covers every case.
  const Case cases[] = {
      {"config", [](auto& d) { d.config = fail("device busy"); }, "device busy"},
      {"format", [](auto& d) { d.config = InputConfig{SampleFormat::I32, 2, 48000}; },
       "unsupported microphone sample format I32"},
      {"build", [](auto& d) { d.build_error = "cannot open"; }, "cannot open"},
      {"play", [](auto& d) { d.play_error = "cannot start"; }, "cannot start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = desktop();
    c.breaks(fresh->devices[0]);
    audio::AudioState fresh_state(fresh);
    auto started = start_and_wait(app, fresh_state);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
    EXPECT_FALSE(fresh_state.recording());
    EXPECT_TRUE(fresh->playing().empty());
    // A failed microphone ends the start before any system-audio lookup lists devices.
    EXPECT_EQ(fresh->list_calls, 0);
  }
  EXPECT_TRUE(app.events().empty());
}

TEST_F(Recording, SystemAudioFailureLeavesTheMicrophoneRecording) {
  struct Case {
    const char* name;
    std::vector<FakeAudioInput::Device> devices;
    std::string line;
  };
  auto mic = device("mic", "Built-in Microphone");
  auto broken_mix = device("mix", "Stereo Mix (High Definition Audio Device)");
  broken_mix.build_error = "device in use";
  // "none" has no monitor and no loopback-named device. In "first fails", Stereo Mix matches a
  // loopback marker and fails to build, so the cable device after it is never tried.
  const Case cases[] = {
      {"none", {mic, device("usb", "USB Headset")},
       "Quorvane: system audio not started (no system-audio input device found)\n"},
      // The first device that passes is final, even when it fails and a later one would pass.
      {"first fails", {mic, broken_mix, device("cable", "CABLE Output (Virtual Cable)")},
       "Quorvane: system audio not started (device in use)\n"},
      // A device whose name cannot be read is never taken.
      {"nameless monitor", {mic, FakeAudioInput::Device{AudioDevice{"m", std::nullopt, true, true}, {}, {}, {}}},
       "Quorvane: system audio not started (no system-audio input device found)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<FakeAudioInput>();
    fresh->devices = c.devices;
    fresh->default_id = "mic";
    audio::AudioState fresh_state(fresh);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_and_wait(app, fresh_state));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(fresh->playing(), (std::vector<std::string>{"mic"}));
  }
}

TEST_F(Recording, FailedStartEventStopsTheCapturesBeforeRejecting) {
  // The "true" announcement fails, so the start drops the captures it opened and answers with that
  // emit's error.
  app.fail_next("recording-changed", "pages gone");
  auto started = start_and_wait(app, *state);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "pages gone");
  EXPECT_FALSE(state->recording());
  EXPECT_TRUE(all_dropped());
}

TEST_F(Recording, FailedStopEventStillStopsAndJoinsBeforeRejecting) {
  ASSERT_TRUE(start_and_wait(app, *state));
  app.fail_next("recording-changed", "pages gone");
  // The emit of "false" fails, yet the state has stopped and every capture is dropped by the time
  // the error is returned.
  auto stopped = audio::stop_all_captures(app, *state);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "pages gone");
  EXPECT_FALSE(state->recording());
  EXPECT_TRUE(all_dropped());
}

TEST_F(Recording, DroppingTheStateStopsTheCaptures) {
  ASSERT_TRUE(start_and_wait(app, *state));
  // Checked with no wait, so destroying the state must drop the captures before its destructor
  // returns.
  state.reset();
  EXPECT_TRUE(all_dropped());
}

TEST_F(Recording, CapturedSpeechReachesThePagesAndStopFlushesIt) {
  ASSERT_TRUE(start_and_wait(app, *state));
  // 20 loud frames at 16 kHz, then stop before the hangover: the flush emits 20 frames.
  std::vector<float> speech(20 * audio::FRAME_SAMPLES);
  // Alternating samples of +0.3 and -0.3 give loud frames.
  for (size_t k = 0; k < speech.size(); ++k) speech[k] = k % 2 ? 0.3f : -0.3f;
  ASSERT_TRUE(input->deliver_floats("mic", speech));
  ASSERT_TRUE(audio::stop_all_captures(app, *state));
  ASSERT_TRUE(wait_until([&] { return !app.events_named("audio-segment").empty(); }));
  const auto payload = Json::parse(app.events_named("audio-segment")[0].payload);
  // 600 ms for 20 frames means each frame counts as 30 ms.
  EXPECT_EQ(payload["duration_ms"], 600u);
  EXPECT_EQ(payload.begin().key(), "wav_base64");
}

// A start whose answer the test collects later, as a page waits for its reply.
struct PendingStart {
  // The callback holds its own shared_ptr to the promise, so the promise stays alive even if the
  // answer comes after this PendingStart is gone.
  std::shared_ptr<std::promise<Result<>>> answer = std::make_shared<std::promise<Result<>>>();
  std::future<Result<>> future = answer->get_future();

  PendingStart(EventRecordingApp& app, audio::AudioState& state) {
    audio::start_recording(app, state, [answer = answer](Result<> r) { answer->set_value(std::move(r)); });
  }
  // The answer, or nullopt while there is none within a deadline far above any start's.
  std::optional<Result<>> get() {
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
};

TEST_F(Recording, StopDuringAHungStartEndsItAndNothingRecordsLater) {
  input->hang();
  PendingStart first(app, *state);
  PendingStart second(app, *state);
  // Only one call has reached the hung fake while both starts are pending.
  ASSERT_TRUE(wait_until([&] { return input->hung_calls() == 1; }));

  // The stop answers while the sound server still hangs, and ends both starts asked for before it.
  ASSERT_TRUE(audio::stop_all_captures(app, *state));
  for (PendingStart* start : {&first, &second}) {
    auto answer = start->get();
    ASSERT_TRUE(answer);
    // Both starts, the first one hung and the second one queued, get the same stopped-before-start
    // answer.
    EXPECT_EQ(*answer, fail(std::string(audio::STOPPED_BEFORE_START)));
  }
  EXPECT_FALSE(state->recording());
  EXPECT_TRUE(app.events().empty());

  // The capture left behind goes on once the server answers, and ends without opening the device.
  input->resume();
  // The log stays empty, so the capture that resumed after the stop neither built nor played
  // anything.
  ASSERT_TRUE(wait_until([&] { return captures_ended(); }));
  EXPECT_TRUE(input->log().empty());

  // A start asked for after the stop is not cancelled by it.
  ASSERT_TRUE(start_and_wait(app, *state));
  EXPECT_EQ(input->playing(), (std::vector<std::string>{"mic", "speakers.monitor"}));
  // The earlier starts emitted nothing, so this start's "true" is the only announcement.
  EXPECT_EQ(payloads(app, "recording-changed"), (std::vector<std::string>{"true"}));
}

// The server answers a start that was given up meanwhile: the capture it leaves behind neither
// opens the device nor plays the stream it built, so nothing records after the reply.
TEST(RecordingGivenUp, ACaptureLeftBehindPlaysNothing) {
  struct Case {
    const char* name;
    std::string call;  // the call the server is slow to answer
    bool stop;         // given up by a stop; otherwise by the time limit
    std::vector<std::string> log;
  };
  // Stopping during the settings read leaves an empty log. Stopping or timing out during the build
  // drops the built stream without playing it. The stop cases get a 5000 ms limit so the stop, not
  // the time limit, gives up the start.
  const Case cases[] = {
      {"stopped while the device's settings are read", "default_input_config", true, {}},
      {"stopped while the stream is built", "build_input_stream", true, {"build:mic", "drop:mic"}},
      {"out of time while the stream is built", "build_input_stream", false, {"build:mic", "drop:mic"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecordingApp app;
    auto input = desktop();
    auto state = std::make_unique<audio::AudioState>(
        input, audio::AudioOptions{.start_limit = std::chrono::milliseconds(c.stop ? 5000 : 100)});
    input->hang(c.call);
    PendingStart start(app, *state);
    if (c.stop) {
      ASSERT_TRUE(wait_until([&] { return input->hung_calls() == 1; }));
      ASSERT_TRUE(audio::stop_all_captures(app, *state));
    }
    auto answer = start.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, fail(std::string(c.stop ? audio::STOPPED_BEFORE_START : audio::SOUND_SERVER_TOO_SLOW)));
    input->resume();
    // Two owners are left, this test and the state, once the capture that was left behind has
    // ended.
    ASSERT_TRUE(wait_until([&] { return input.use_count() == 2; }));
    EXPECT_EQ(input->log(), c.log);
    EXPECT_TRUE(input->playing().empty());
    EXPECT_TRUE(app.events().empty());
  }
}

TEST(RecordingDeadline, AHungSoundServerFailsTheStartAtTheTimeLimit) {
  struct Case {
    const char* name;
    std::string call;  // the call that hangs; empty for every call
    bool backend_times_out;
    Result<> answer;
    std::vector<std::string> playing;
    std::string line;
    std::chrono::milliseconds limit{100};
  };
  // When the backend gives up by itself, its own error is the answer. When it never answers, the
  // start ends at the limit with SOUND_SERVER_TOO_SLOW. When only the device listing hangs, the
  // microphone already records and the start succeeds with a printed line.
  const Case cases[] = {
      {"backend gives up", "", true, fail("cannot connect to the sound server: Timeout"), {}, ""},
      // A backend that ignores its deadline is given up on a little later.
      {"backend never answers", "", false, fail(std::string(audio::SOUND_SERVER_TOO_SLOW)), {}, ""},
      // The deadline is one for the whole start: what the microphone left of it is all system audio gets.
      // The microphone must start within it, so it is long enough for a machine busy with other tests.
      {"system audio hangs", "input_devices", false, {}, {"mic"},
       "Quorvane: system audio not started (the sound server did not answer in time)\n", std::chrono::seconds(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecordingApp app;
    auto input = desktop();
    audio::AudioState state(input, audio::AudioOptions{.start_limit = c.limit});
    input->hang(c.call, c.backend_times_out);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(start_and_wait(app, state), c.answer);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(input->playing(), c.playing);
    // The state records exactly when the start succeeded.
    EXPECT_EQ(state.recording(), c.answer.has_value());
    EXPECT_EQ(payloads(app, "recording-changed"),
              c.answer ? std::vector<std::string>{"true"} : std::vector<std::string>{});
    input->resume();
    // Whatever was left behind ends once the server answers; only the recording's own captures play.
    ASSERT_TRUE(wait_until([&] { return input->hung_calls() == 0; }));
    // Stopped only after every hung call has returned, so captures that started late are also
    // ended before the next case.
    ASSERT_TRUE(audio::stop_all_captures(app, state));
    ASSERT_TRUE(wait_until([&] { return input->playing().empty(); }));
  }
}

TEST_F(Recording, AFailedStartAfterARecordingTellsThePagesItEnded) {
  ASSERT_TRUE(start_and_wait(app, *state));
  input->devices[0].build_error = "device unplugged";
  // The microphone now fails to build, so the second start ends the first recording's captures,
  // fails, and emits "false" because the pages had been told "true".
  EXPECT_EQ(start_and_wait(app, *state), fail("device unplugged"));
  EXPECT_FALSE(state->recording());
  EXPECT_TRUE(all_dropped());
  EXPECT_EQ(payloads(app, "recording-changed"), (std::vector<std::string>{"true", "false"}));
}

const std::string kNoThread = "cannot start a thread: Resource temporarily unavailable";

// Threads the recording commands start, in order: the recording thread, the segmenter, the
// microphone capture, the system-audio capture; a stop starts one more to end the captures.
struct ThreadLimit {
  // For example, refuse_call 3 refuses the microphone capture's thread, the third start in the
  // order above.
  int refuse_call = 0;  // 1-based; 0 refuses none
  std::shared_ptr<int> calls = std::make_shared<int>(0);

  audio::ThreadStarter starter() const {
    // The lambda shares the counter through its copy of the shared_ptr, so every copy of the
    // starter the state keeps counts on the same number.
    return [calls = calls, refuse = refuse_call](audio::ThreadBody body) -> Result<std::thread> {
      if (++*calls == refuse) return fail(kNoThread);
      return start_thread(std::move(body));
    };
  }
};

TEST(RecordingThreads, AThreadThatCannotStartRefusesTheCommandInsteadOfEndingTheProgram) {
  struct Case {
    const char* name;
    int refuse_call;
    Result<> answer;
    std::vector<std::string> playing;
    std::string line;
  };
  // Refusing any of the first three threads fails the command with a prefixed message. Refusing
  // the fourth only loses system audio, and the microphone still records.
  const Case cases[] = {
      {"recording thread", 1, fail("cannot start recording: " + kNoThread), {}, ""},
      {"segmenter", 2, fail("cannot start the speech segmenter: " + kNoThread), {}, ""},
      {"microphone capture", 3, fail("cannot start the microphone capture: " + kNoThread), {}, ""},
      {"system-audio capture", 4, {}, {"mic"},
       "Quorvane: system audio not started (cannot start the system-audio capture: cannot start a thread: Resource "
       "temporarily unavailable)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecordingApp app;
    auto input = desktop();
    ThreadLimit limit{c.refuse_call};
    audio::AudioState state(input, audio::AudioOptions{.start_thread = limit.starter()});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(start_and_wait(app, state), c.answer);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(input->playing(), c.playing);
    EXPECT_EQ(payloads(app, "recording-changed"),
              c.answer ? std::vector<std::string>{"true"} : std::vector<std::string>{});
    // The next start finds threads again and records.
    if (!c.answer) {
      // The counter only grows, so a later start never hits the refused call number again; for
      // example, with refuse_call 2 the next start uses calls 5 to 8.
      ASSERT_TRUE(start_and_wait(app, state));
      EXPECT_EQ(input->playing(), (std::vector<std::string>{"mic", "speakers.monitor"}));
    }
  }
}

TEST(RecordingThreads, AStopWithoutAThreadOfItsOwnStillStops) {
  EventRecordingApp app;
  auto input = desktop();
  // The start uses calls 1 to 4, so the stop's own thread is call 5 and is refused.
  ThreadLimit limit{5};
  audio::AudioState state(input, audio::AudioOptions{.start_thread = limit.starter()});
  ASSERT_TRUE(start_and_wait(app, state));
  ASSERT_EQ(*limit.calls, 4);
  // Ended on the calling thread, before the reply.
  EXPECT_TRUE(audio::stop_all_captures(app, state));
  // Checked with no wait, because the captures were ended on the calling thread.
  EXPECT_TRUE(input->playing().empty());
  EXPECT_FALSE(state.recording());
  EXPECT_EQ(payloads(app, "recording-changed"), (std::vector<std::string>{"true", "false"}));
}

TEST(AudioConversion, IntegerSamplesScaleToFullRange) {
  // Unsigned 16-bit samples are offset by 32768 and divided by 32768, so 0 gives -1, 32768 gives
  // 0, and 65535 gives 32767/32768.
  const uint16_t unsigned_samples[] = {0, 32768, 65535};
  auto u = audio::to_float_samples({SampleFormat::U16, unsigned_samples, 3});
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (std::vector<float>{-1.0f, 0.0f, 32767.0f / 32768.0f}));
  const int16_t signed_samples[] = {-32768, 0, 16384};
  auto s = audio::to_float_samples({SampleFormat::I16, signed_samples, 3});
  ASSERT_TRUE(s);
  // Signed samples are divided by 32768, so 16384 gives 0.5.
  EXPECT_EQ(*s, (std::vector<float>{-1.0f, 0.0f, 0.5f}));
  const double wide[] = {0.5};
  // 64-bit float input is refused rather than converted.
  EXPECT_FALSE(audio::to_float_samples({SampleFormat::F64, wide, 1}));
}

TEST(LoopbackNames, MarkersMatchCaseInsensitively) {
  // "Monitor of Speakers" is not a loopback name even though it is a monitor; the monitor flag,
  // not the name, qualifies such devices.
  const std::pair<const char*, bool> cases[] = {
      {"Stereo Mix (High Definition Audio Device)", true},
      {"CABLE Output (Virtual Cable)", true},
      {"BlackHole 2ch", true},
      {"What U Hear (Sound Blaster)", true},
      {"Built-in Microphone", false},
      {"Monitor of Speakers", false},
      {"", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(audio::is_loopback_device(name), expected) << name;
}

TEST(ProbeAudioInputs, PrintsOneLinePerMissingInput) {
  struct Case {
    const char* name;
    std::shared_ptr<FakeAudioInput> input;
    std::string lines;
  };
  // empty has no devices and no default, so both lines are printed. unreachable fails to list, but
  // its default microphone still resolves, so only the system-audio line appears.
  auto empty = std::make_shared<FakeAudioInput>();
  auto unreachable = std::make_shared<FakeAudioInput>();
  unreachable->list_error = "cannot list the sound inputs: Connection refused";
  unreachable->devices = {device("mic", "Mic")};
  unreachable->default_id = "mic";
  const Case cases[] = {
      {"desktop", desktop(), ""},
      {"nothing",
       empty,
       "Quorvane: no microphone found; spoken answers unavailable until a microphone is connected.\n"
       "Quorvane: no system-audio input found (enable Stereo Mix, or install a loopback device); "
       "meeting/system audio capture unavailable.\n"},
      {"list fails", unreachable,
       "Quorvane: cannot list the sound inputs: Connection refused; meeting/system audio capture unavailable.\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    audio::probe_audio_inputs(*c.input);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.lines) << c.name;
  }
}

TEST(ProbeAudioInputs, GivesUpOnAHungServerAndRunsBesideStartUp) {
  auto hung = desktop();
  // Every call hangs until the backend gives up with its own error, within the 50 ms the probe
  // allows; each missing input gets a line with that error.
  hung->hang("", true);
  ::testing::internal::CaptureStderr();
  audio::probe_audio_inputs(*hung, std::chrono::milliseconds(50));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Quorvane: cannot connect to the sound server: Timeout; spoken answers unavailable until a microphone "
            "is connected.\n"
            "Quorvane: cannot connect to the sound server: Timeout; meeting/system audio capture unavailable.\n");

  // The first thread is refused, so the background probe prints one "not checked" line and checks
  // nothing.
  ThreadLimit none{1};
  ::testing::internal::CaptureStderr();
  audio::probe_audio_inputs_in_background(desktop(), none.starter());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Quorvane: sound inputs not checked: cannot start a thread: Resource temporarily unavailable\n");
}

}  // namespace
