// Segmenter throughput on speech-like 48 kHz stereo audio, as a multiple of real time. The audio is
// fed in 10 ms blocks, as the capture delivers it, and every clip is turned into its WAV and Base64
// payload. With --once=SECONDS it makes a single pass over that much audio and prints what it found,
// for counting instructions under callgrind (bench/audio_callgrind.sh).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

#include "audio/segmenter.hpp"

namespace {

using quorvane::audio::Clip;
using quorvane::audio::Segmenter;

constexpr uint32_t kRate = 48000;
constexpr uint16_t kChannels = 2;
constexpr size_t kBlockFrames = kRate / 100;
constexpr size_t kLoopSeconds = 60;

// Deterministic pseudo-random numbers, so every run sees the same audio.
struct Lcg {
  uint64_t state = 0x9e3779b97f4a7c15ull;
  double next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / static_cast<double>(1ull << 53);
  }
  double between(double lo, double hi) { return lo + (hi - lo) * next(); }
};

// A minute of speech-like audio: voiced syllables with a pitch and three harmonics under a smooth
// envelope, grouped into words and phrases, with pauses both shorter and longer than the hangover,
// over faint room noise. Interleaved stereo.
std::vector<float> speech_like_minute() {
  const size_t frames = kLoopSeconds * kRate;
  std::vector<float> out(frames * kChannels);
  Lcg rng;
  size_t at = 0;
  auto noise = [&] { return static_cast<float>(rng.between(-1.0, 1.0) * 0.0005); };
  auto silence = [&](double seconds) {
    const size_t n = std::min(frames - at, static_cast<size_t>(seconds * kRate));
    for (size_t k = 0; k < n; ++k, ++at) {
      out[2 * at] = noise();
      out[2 * at + 1] = noise();
    }
  };
  while (at < frames) {
    const int words = 3 + static_cast<int>(rng.between(0, 8));
    for (int w = 0; w < words && at < frames; ++w) {
      const int syllables = 1 + static_cast<int>(rng.between(0, 3));
      for (int s = 0; s < syllables && at < frames; ++s) {
        const double length = rng.between(0.12, 0.3);
        const double pitch = rng.between(100, 220);
        const double level = rng.between(0.05, 0.3);
        const size_t n = std::min(frames - at, static_cast<size_t>(length * kRate));
        for (size_t k = 0; k < n; ++k, ++at) {
          const double t = static_cast<double>(k) / kRate;
          const double envelope = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(k) / n);
          const double phase = 2 * std::numbers::pi * pitch * t;
          const double voice = std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase);
          const auto v = static_cast<float>(level * envelope * voice / 1.75);
          out[2 * at] = v + noise();
          out[2 * at + 1] = 0.9f * v + noise();
        }
      }
      silence(rng.between(0.03, 0.12));
    }
    // Pauses between phrases: about a third shorter than the 810 ms hangover.
    silence(rng.next() < 0.35 ? rng.between(0.2, 0.7) : rng.between(0.9, 2.5));
  }
  return out;
}

const std::vector<float>& minute() {
  static const std::vector<float> audio = speech_like_minute();
  return audio;
}

struct PassResult {
  size_t clips = 0;
  size_t clip_samples = 0;
  size_t payload_bytes = 0;
};

// One pass over `seconds` of audio (the minute repeated), as the segmenter thread does it.
PassResult __attribute__((noinline)) segment_audio(size_t seconds, bool copy_blocks) {
  const std::vector<float>& audio = minute();
  Segmenter segmenter;
  std::vector<Clip> ready;
  PassResult result;
  auto take = [&](const Clip& clip) {
    const quorvane::Json payload = quorvane::audio::segment_payload(clip, 0);
    ++result.clips;
    result.clip_samples += clip.size();
    result.payload_bytes += payload["wav_base64"].get_ref<const std::string&>().size();
  };
  const size_t blocks_per_minute = kLoopSeconds * 100;
  const size_t blocks = seconds * 100;
  std::vector<float> block;
  for (size_t b = 0; b < blocks; ++b) {
    const float* start = audio.data() + (b % blocks_per_minute) * kBlockFrames * kChannels;
    std::span<const float> samples(start, kBlockFrames * kChannels);
    ready.clear();
    if (copy_blocks) {
      // The capture's data callback hands each block over in a fresh buffer.
      quorvane::audio::AudioChunk chunk{std::vector<float>(samples.begin(), samples.end()), kRate, kChannels};
      segmenter.push(chunk, ready);
    } else {
      segmenter.push(samples, kRate, kChannels, ready);
    }
    for (const Clip& clip : ready) take(clip);
  }
  if (std::optional<Clip> last = segmenter.flush()) take(*last);
  return result;
}

void BM_SegmentHourOfSpeech(benchmark::State& state) {
  const bool copy_blocks = state.range(0) != 0;
  minute();
  PassResult result;
  for (auto _ : state) {
    result = segment_audio(3600, copy_blocks);
    benchmark::DoNotOptimize(result);
  }
  // Seconds of audio per second of wall time: the multiple of real time.
  state.counters["x_realtime"] =
      benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["clips"] = static_cast<double>(result.clips);
  state.counters["clip_minutes"] = static_cast<double>(result.clip_samples) / 16000.0 / 60.0;
}
BENCHMARK(BM_SegmentHourOfSpeech)->ArgName("copy_blocks")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  for (int k = 1; k < argc; ++k) {
    if (std::strncmp(argv[k], "--once=", 7) == 0) {
      const size_t seconds = std::strtoull(argv[k] + 7, nullptr, 10);
      minute();
      const PassResult result = segment_audio(seconds, true);
      std::printf("seconds=%zu clips=%zu clip_seconds=%.1f payload_bytes=%zu\n", seconds, result.clips,
                  static_cast<double>(result.clip_samples) / 16000.0, result.payload_bytes);
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
