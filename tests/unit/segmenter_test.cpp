#include "audio/segmenter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

#include "support/audio_fakes.hpp"

namespace {

using namespace quorvane;
using audio::Clip;
using audio::FRAME_SAMPLES;
using audio::Segmenter;

// A stretch of 16 kHz audio: `frames` frames of a 1 kHz sine whose rms is `rms` (0 is silence).
struct Run {
  size_t frames;
  float rms;
};

// Where a clip lies in the input, in frames.
struct Span {
  size_t first_frame;
  size_t frames;
  bool operator==(const Span&) const = default;
};

void PrintTo(const Span& s, std::ostream* os) { *os << "{" << s.first_frame << ", " << s.frames << "}"; }

// Every sample differs from every other, so a clip can be found in the input by its contents; the
// rms of a frame is within about 1 % of the run's.
std::vector<float> render(const std::vector<Run>& runs) {
  std::vector<float> out;
  for (const Run& run : runs) {
    const double amplitude = (run.rms == 0.0f ? 1e-5 : run.rms) * std::numbers::sqrt2;
    for (size_t k = 0; k < run.frames * FRAME_SAMPLES; ++k) {
      out.push_back(static_cast<float>(amplitude * std::sin(0.7 * static_cast<double>(out.size()) + 0.3)));
    }
  }
  return out;
}

float measured_rms(const std::vector<float>& frame) {
  float sum = 0.0f;
  for (float x : frame) sum += x * x;
  return std::sqrt(sum / 480.0f);
}

// A frame that the detector measures at exactly `target` rms: two pulses in silence, the second
// walked through the floats near its ideal height, which moves the sum in steps far finer than rms.
std::vector<float> frame_with_rms(float target) {
  std::vector<float> frame(FRAME_SAMPLES, 0.0f);
  const double total = static_cast<double>(target) * target * 480.0;
  frame[0] = static_cast<float>(std::sqrt(total * 0.9));
  float second = static_cast<float>(std::sqrt(total * 0.1));
  for (int k = 0; k < 3000; ++k) second = std::nextafter(second, 0.0f);
  for (int k = 0; k < 6000; ++k) {
    frame[1] = second;
    if (measured_rms(frame) == target) return frame;
    second = std::nextafter(second, 1.0f);
  }
  ADD_FAILURE() << "no frame measures " << target;
  return frame;
}

// Feeds `input` in blocks of an awkward size, so frames straddle blocks, then flushes.
std::vector<Clip> segment(const std::vector<float>& input, bool flush = true) {
  Segmenter segmenter;
  std::vector<Clip> clips;
  constexpr size_t block = 1001;
  for (size_t at = 0; at < input.size(); at += block) {
    const size_t n = std::min(block, input.size() - at);
    segmenter.push(std::span(input).subspan(at, n), 16000, 1, clips);
  }
  if (flush) {
    if (std::optional<Clip> last = segmenter.flush()) clips.push_back(std::move(*last));
  }
  return clips;
}

struct SegmenterCase {
  const char* name;
  std::vector<Run> runs;
  std::vector<Span> clips;
};

class SegmenterTable : public ::testing::TestWithParam<SegmenterCase> {};

TEST_P(SegmenterTable, CutsTheExpectedClips) {
  const SegmenterCase& c = GetParam();
  const std::vector<float> input = render(c.runs);
  const std::vector<Clip> clips = segment(input);
  std::vector<Span> found;
  for (const Clip& clip : clips) {
    // The clip must be a whole-frame stretch of the input, untouched.
    auto at = std::search(input.begin(), input.end(), clip.begin(), clip.end());
    ASSERT_NE(at, input.end()) << "clip is not a stretch of the input";
    const auto offset = static_cast<size_t>(at - input.begin());
    ASSERT_EQ(offset % FRAME_SAMPLES, 0u);
    ASSERT_EQ(clip.size() % FRAME_SAMPLES, 0u);
    found.push_back({offset / FRAME_SAMPLES, clip.size() / FRAME_SAMPLES});
  }
  EXPECT_EQ(found, c.clips);
}

constexpr float kSpeech = 0.1f;
constexpr float kNoise = 0.004f;

INSTANTIATE_TEST_SUITE_P(
    Segmenter, SegmenterTable,
    ::testing::Values(
        SegmenterCase{"Silence", {{200, 0.0f}}, {}},
        SegmenterCase{"BurstShorterThanTheMinimum", {{20, 0.0f}, {11, kSpeech}, {40, 0.0f}}, {}},
        // 12 loud frames then the 27-frame hangover, with nothing before: 39 frames.
        SegmenterCase{"MinimumSpeechAndHangover", {{12, kSpeech}, {27, 0.0f}}, {{0, 39}}},
        // Pre-roll is capped at 10 frames; a pause shorter than the hangover keeps one clip.
        SegmenterCase{"PauseShorterThanHangover",
                      {{15, 0.0f}, {20, kSpeech}, {26, 0.0f}, {20, kSpeech}, {30, 0.0f}},
                      {{5, 10 + 20 + 26 + 20 + 27}}},
        // After an end the pre-roll starts empty: the second clip holds only the 3 quiet frames that
        // followed the first one.
        SegmenterCase{"PauseLongerThanHangover",
                      {{15, 0.0f}, {20, kSpeech}, {30, 0.0f}, {20, kSpeech}, {30, 0.0f}},
                      {{5, 10 + 20 + 27}, {62, 3 + 20 + 27}}},
        // A clip ends at 600 frames; the next loud frame opens the next one without pre-roll.
        SegmenterCase{"SegmentHitsTheMaximum",
                      {{5, 0.0f}, {1300, kSpeech}, {30, 0.0f}},
                      {{0, 600}, {600, 600}, {1200, 105 + 27}}},
        // The open clip is emitted at the end of the stream without waiting for the hangover.
        SegmenterCase{"FlushEmitsOpenSpeech", {{12, kSpeech}, {5, 0.0f}}, {{0, 17}}},
        SegmenterCase{"FlushDropsShortSpeech", {{11, kSpeech}, {5, 0.0f}}, {}},
        // Steady noise lifts the floor, and with it the threshold above a burst that would be speech
        // in a quiet room.
        SegmenterCase{"NoiseFloorRisesWithBackgroundNoise", {{200, kNoise}, {20, 0.01f}, {40, kNoise}}, {}},
        SegmenterCase{"QuietRoomHearsTheSameBurst", {{200, 0.0f}, {20, 0.01f}, {40, 0.0f}}, {{190, 10 + 20 + 27}}},
        // Long silence drives the floor towards zero; the threshold stays at its floor of 0.006.
        SegmenterCase{"ThresholdFloorHoldsAfterSilence", {{300, 0.0f}, {20, 0.005f}, {40, 0.0f}}, {}}),
    [](const ::testing::TestParamInfo<SegmenterCase>& info) { return std::string(info.param.name); });

TEST(Segmenter, ThresholdStartsAtItsFloorAndIsStrict) {
  // 3 × 0.002 is 0.006 in 32-bit floats: a frame at exactly 0.006 is quiet, one just above is loud.
  EXPECT_EQ(audio::INITIAL_NOISE_FLOOR * audio::THRESHOLD_FACTOR, audio::MIN_SPEECH_THRESHOLD);
  for (auto [target, clips_expected] : {std::pair{0.006f, 0u}, std::pair{std::nextafter(0.006f, 1.0f), 1u}}) {
    std::vector<float> input;
    const std::vector<float> frame = frame_with_rms(target);
    for (int k = 0; k < 12; ++k) input.insert(input.end(), frame.begin(), frame.end());
    input.resize(39 * FRAME_SAMPLES, 0.0f);
    EXPECT_EQ(segment(input, false).size(), clips_expected) << "rms " << target;
  }
}

TEST(Segmenter, NotANumberIsQuietAndBlocksWithoutSamplesChangeNothing) {
  Segmenter segmenter;
  std::vector<Clip> clips;
  std::vector<float> nan_frame(FRAME_SAMPLES, std::numeric_limits<float>::quiet_NaN());
  segmenter.push(nan_frame, 16000, 1, clips);
  EXPECT_FALSE(segmenter.in_speech());

  Segmenter fresh;
  const std::vector<float> block(960, 0.5f);
  fresh.push(block, 0, 1, clips);                        // rate 0
  fresh.push(std::span(block).first(1), 48000, 2, clips);  // no complete group
  EXPECT_EQ(fresh.pending_samples(), 0u);
  EXPECT_EQ(fresh.resample_phase(), 0.0);
  EXPECT_TRUE(clips.empty());
}

TEST(Resampler, RampAt48kHzKeepsEveryThirdSampleAcrossBlocks) {
  audio::Resampler resampler;
  std::vector<float> ramp(3000);
  for (size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<float>(k);
  std::vector<float> out;
  resampler.append(std::span(ramp).first(1024), 48000, out);
  EXPECT_EQ(out.size(), 341u);
  EXPECT_EQ(resampler.phase(), -1.0);
  resampler.append(std::span(ramp).subspan(1024, 1024), 48000, out);
  resampler.append(std::span(ramp).subspan(2048), 48000, out);
  ASSERT_EQ(out.size(), 1000u);
  for (size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], static_cast<float>(3 * k)) << k;
}

TEST(Resampler, RampAt44100HzInterpolatesAcrossBlocksOfAnySize) {
  audio::Resampler resampler;
  std::vector<float> out;
  std::vector<float> block;
  size_t position = 0;
  const size_t sizes[] = {441, 1, 2, 1000, 7, 333, 4410, 3};
  for (size_t size : sizes) {
    block.clear();
    for (size_t k = 0; k < size; ++k) block.push_back(static_cast<float>(position + k) / 16384.0f);
    resampler.append(block, 44100, out);
    position += size;
  }
  // The output samples the joined ramp at 0, step, 2·step, … while a right neighbour exists.
  const double step = 44100.0 / 16000.0;
  const auto expected_count = static_cast<size_t>(std::ceil((static_cast<double>(position) - 1.0) / step));
  ASSERT_EQ(out.size(), expected_count);
  for (size_t k = 0; k < out.size(); ++k) {
    ASSERT_NEAR(out[k], static_cast<double>(k) * step / 16384.0, 1e-5) << k;
  }
}

TEST(Resampler, RateChangeRestartsThePhaseAnd16kHzPassesThrough) {
  audio::Resampler resampler;
  std::vector<float> out;
  const std::vector<float> ramp = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  resampler.append(ramp, 48000, out);  // 0, 3, 6, 9 and phase 12 − 11
  EXPECT_EQ(resampler.phase(), 1.0);
  out.clear();
  resampler.append(ramp, 16000, out);
  EXPECT_EQ(out, ramp);
  EXPECT_EQ(resampler.phase(), 0.0);
  out.clear();
  resampler.append(ramp, 48000, out);
  EXPECT_EQ(out, (std::vector<float>{0, 3, 6, 9}));
}

TEST(Segmenter, StereoGroupsAreAveragedAndAnIncompleteGroupDropped) {
  // Two stereo groups of 0.5 per 16 kHz frame sample make exactly one loud frame's worth of mono.
  Segmenter segmenter;
  std::vector<Clip> clips;
  std::vector<float> stereo = {1.0f, 0.0f, 0.25f, 0.75f, 9.0f};
  segmenter.push(stereo, 16000, 2, clips);
  EXPECT_EQ(segmenter.pending_samples(), 2u);
}

TEST(Wav, HeaderAndSamplesAreByteExact) {
  const std::vector<float> samples = {0.5f, -0.5f, 2.0f, -3.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f, -1.0f};
  const std::vector<uint8_t> expected = {
      'R', 'I', 'F', 'F', 50, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0,
      2, 0, 16, 0, 'd', 'a', 't', 'a', 14, 0, 0, 0,
      0xff, 0x3f, 0x01, 0xc0, 0xff, 0x7f, 0x01, 0x80, 0x00, 0x00, 0xff, 0x7f, 0x01, 0x80};
  EXPECT_EQ(audio::wav_file(samples), expected);
}

TEST(SegmentPayload, MembersInOrderWithDurationAndSize) {
  const std::vector<float> clip(18720, 0.25f);
  const Json payload = audio::segment_payload(clip, 1234);
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"wav_base64", "duration_ms", "ended_at"}));
  EXPECT_EQ(payload["duration_ms"], 1170u);
  EXPECT_EQ(payload["ended_at"], 1234u);
  // 37,484 bytes of WAV.
  EXPECT_EQ(payload["wav_base64"].get<std::string>().size(), (37484u + 2) / 3 * 4);
}

TEST(EmitSegment, AFailedEmitIsPrintedAndTheClipDropped) {
  testing_audio::EventRecordingApp app;
  app.fail_next("audio-segment", "no pages");
  const std::vector<float> clip(480, 0.1f);
  ::testing::internal::CaptureStderr();
  audio::emit_segment(app, clip);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Quorvane: failed to emit audio segment: no pages\n");
  EXPECT_TRUE(app.events().empty());
  audio::emit_segment(app, clip);
  EXPECT_EQ(app.events_named("audio-segment").size(), 1u);
}

TEST(RunSegmenter, InterleavedSourcesGiveSeparateCleanClips) {
  // The microphone (48 kHz stereo) and system audio (44.1 kHz mono) speak over each other in 10 ms
  // blocks; each source's clip must carry only its own signal.
  testing_audio::EventRecordingApp app;
  auto [tx, rx] = audio::make_channel<audio::SourcedChunk>();
  std::thread segmenter(audio::run_segmenter, std::move(rx), std::ref(app), nullptr);

  constexpr float kMic = 0.4f;
  constexpr float kSystem = 0.05f;
  auto block = [](uint32_t rate, uint16_t channels, float level, size_t index) {
    const size_t frames = rate / 100;
    std::vector<float> samples;
    for (size_t k = 0; k < frames; ++k) {
      // Alternating sign keeps the level clear after any interpolation between neighbours.
      const float v = ((index * frames + k) % 2 == 0) ? level : -level;
      for (uint16_t c = 0; c < channels; ++c) samples.push_back(v);
    }
    return audio::AudioChunk{std::move(samples), rate, channels};
  };
  // Microphone: 1 s of speech after 0.2 s; system audio: 2 s of speech after 0.5 s; 4 s in all.
  for (size_t i = 0; i < 400; ++i) {
    const bool mic_speaks = i >= 20 && i < 120;
    const bool system_speaks = i >= 50 && i < 250;
    tx.send({audio::CaptureSource::microphone, block(48000, 2, mic_speaks ? kMic : 0.0f, i)});
    tx.send({audio::CaptureSource::system_audio, block(44100, 1, system_speaks ? kSystem : 0.0f, i)});
  }
  tx.reset();
  segmenter.join();

  const auto events = app.events_named("audio-segment");
  ASSERT_EQ(events.size(), 2u);
  std::vector<uint64_t> durations;
  for (const auto& e : events) durations.push_back(Json::parse(e.payload)["duration_ms"].get<uint64_t>());
  // The microphone's clip ends first: 200 ms of pre-roll (all there was), 1 s of speech and the
  // 810 ms hangover. System audio: 300 ms of pre-roll, 2 s of speech whose first and last frames are
  // only partly loud, and the hangover.
  EXPECT_EQ(durations[0], 2010u);
  EXPECT_EQ(durations[1], 3150u);

  // Decode each clip's samples and check their peak level is its own source's alone.
  auto peak = [](const std::string& payload) {
    const std::string b64 = Json::parse(payload)["wav_base64"].get<std::string>();
    std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> bytes;
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : b64) {
      if (ch == '=') break;
      acc = (acc << 6) | static_cast<uint32_t>(alphabet.find(ch));
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
      }
    }
    int peak_value = 0;
    for (size_t k = 44; k + 1 < bytes.size(); k += 2) {
      const auto s = static_cast<int16_t>(bytes[k] | (bytes[k + 1] << 8));
      peak_value = std::max(peak_value, std::abs(static_cast<int>(s)));
    }
    return peak_value / 32767.0;
  };
  EXPECT_NEAR(peak(events[0].payload), kMic, 0.01);
  EXPECT_NEAR(peak(events[1].payload), kSystem, 0.01);
}

}  // namespace
