#include <gtest/gtest.h>

#include "audio/audio.hpp"
#include "support/audio_fakes.hpp"

namespace {

using namespace quorvane;
using platform::AudioDevice;
using platform::InputConfig;
using platform::SampleFormat;
using testing_audio::EventRecordingApp;
using testing_audio::FakeAudioInput;
using testing_audio::wait_until;

FakeAudioInput::Device device(std::string id, std::string name, bool monitor = false, bool default_monitor = false) {
  FakeAudioInput::Device d;
  d.device = AudioDevice{id, name, monitor, default_monitor};
  return d;
}

// A microphone, a monitor of some other output and the default output's monitor, listed in that
// order.
std::shared_ptr<FakeAudioInput> desktop() {
  auto input = std::make_shared<FakeAudioInput>();
  input->devices = {device("mic", "Built-in Microphone"), device("hdmi.monitor", "Monitor of HDMI", true),
                    device("speakers.monitor", "Monitor of Speakers", true, true)};
  input->default_id = "mic";
  return input;
}

std::vector<std::string> payloads(EventRecordingApp& app, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : app.events_named(name)) out.push_back(e.payload);
  return out;
}

struct Recording : ::testing::Test {
  EventRecordingApp app;
  std::shared_ptr<FakeAudioInput> input = desktop();
  std::unique_ptr<audio::AudioState> state;
  void SetUp() override { state = std::make_unique<audio::AudioState>(input); }
  bool all_dropped() { return input->playing().empty(); }
};

TEST_F(Recording, StartsMicrophoneAndDefaultOutputMonitorThenStops) {
  ASSERT_TRUE(audio::start_recording(app, *state));
  EXPECT_TRUE(state->recording());
  EXPECT_EQ(input->playing(), (std::vector<std::string>{"mic", "speakers.monitor"}));
  EXPECT_EQ(payloads(app, "recording-changed"), (std::vector<std::string>{"true"}));

  ASSERT_TRUE(audio::stop_recording(app, *state));
  EXPECT_FALSE(state->recording());
  EXPECT_EQ(payloads(app, "recording-changed"), (std::vector<std::string>{"true", "false"}));
  // The stop returns before the captures end; they end on their own thread, microphone first.
  ASSERT_TRUE(wait_until([&] { return all_dropped(); }));
  const auto log = input->log();
  EXPECT_LT(std::find(log.begin(), log.end(), "drop:mic"), std::find(log.begin(), log.end(), "drop:speakers.monitor"));
}

TEST_F(Recording, StopWithNothingRunningRepliesAndEmitsNothing) {
  EXPECT_TRUE(audio::stop_recording(app, *state));
  EXPECT_TRUE(app.events().empty());
}

TEST_F(Recording, StartWhileRecordingJoinsTheOldCapturesFirstWithoutAFalse) {
  ASSERT_TRUE(audio::start_recording(app, *state));
  ASSERT_TRUE(audio::start_recording(app, *state));
  EXPECT_EQ(payloads(app, "recording-changed"), (std::vector<std::string>{"true", "true"}));
  EXPECT_EQ(input->log(), (std::vector<std::string>{"build:mic", "play:mic", "build:speakers.monitor",
                                                    "play:speakers.monitor", "drop:mic", "drop:speakers.monitor",
                                                    "build:mic", "play:mic", "build:speakers.monitor",
                                                    "play:speakers.monitor"}));
}

TEST_F(Recording, NoMicrophoneRejectsAndLooksNoFurther) {
  input->default_id.reset();
  auto started = audio::start_recording(app, *state);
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
    auto started = audio::start_recording(app, fresh_state);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
    EXPECT_FALSE(fresh_state.recording());
    EXPECT_TRUE(fresh->playing().empty());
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
    ASSERT_TRUE(audio::start_recording(app, fresh_state));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(fresh->playing(), (std::vector<std::string>{"mic"}));
  }
}

TEST_F(Recording, FailedStartEventStopsTheCapturesBeforeRejecting) {
  app.fail_next("recording-changed", "pages gone");
  auto started = audio::start_recording(app, *state);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "pages gone");
  EXPECT_FALSE(state->recording());
  EXPECT_TRUE(all_dropped());
}

TEST_F(Recording, FailedStopEventStillStopsAndJoinsBeforeRejecting) {
  ASSERT_TRUE(audio::start_recording(app, *state));
  app.fail_next("recording-changed", "pages gone");
  auto stopped = audio::stop_recording(app, *state);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "pages gone");
  EXPECT_FALSE(state->recording());
  EXPECT_TRUE(all_dropped());
}

TEST_F(Recording, DroppingTheStateStopsTheCaptures) {
  ASSERT_TRUE(audio::start_recording(app, *state));
  state.reset();
  EXPECT_TRUE(all_dropped());
}

TEST_F(Recording, CapturedSpeechReachesThePagesAndStopFlushesIt) {
  ASSERT_TRUE(audio::start_recording(app, *state));
  // 20 loud frames at 16 kHz, then stop before the hangover: the flush emits 20 frames.
  std::vector<float> speech(20 * audio::FRAME_SAMPLES);
  for (size_t k = 0; k < speech.size(); ++k) speech[k] = k % 2 ? 0.3f : -0.3f;
  ASSERT_TRUE(input->deliver_floats("mic", speech));
  ASSERT_TRUE(audio::stop_recording(app, *state));
  ASSERT_TRUE(wait_until([&] { return !app.events_named("audio-segment").empty(); }));
  const auto payload = Json::parse(app.events_named("audio-segment")[0].payload);
  EXPECT_EQ(payload["duration_ms"], 600u);
  EXPECT_EQ(payload.begin().key(), "wav_base64");
}

TEST(AudioConversion, IntegerSamplesScaleToFullRange) {
  const uint16_t unsigned_samples[] = {0, 32768, 65535};
  auto u = audio::to_float_samples({SampleFormat::U16, unsigned_samples, 3});
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (std::vector<float>{-1.0f, 0.0f, 32767.0f / 32768.0f}));
  const int16_t signed_samples[] = {-32768, 0, 16384};
  auto s = audio::to_float_samples({SampleFormat::I16, signed_samples, 3});
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (std::vector<float>{-1.0f, 0.0f, 0.5f}));
  const double wide[] = {0.5};
  EXPECT_FALSE(audio::to_float_samples({SampleFormat::F64, wide, 1}));
}

TEST(LoopbackNames, MarkersMatchCaseInsensitively) {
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

}  // namespace
