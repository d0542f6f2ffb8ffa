#pragma once
// Cuts captured audio into 16 kHz mono speech clips: mono mix, linear resampling, 30 ms frames, an
// energy detector with an adaptive noise floor, pre-roll and a silence hangover. Each clip leaves as
// a 16-bit WAV file in Base64 through the `audio-segment` event.
#include <array>
#include <atomic>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/channel.hpp"
#include "core/result.hpp"
#include "platform/audio.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::audio {

using platform::AudioChunk;

inline constexpr uint32_t TARGET_SAMPLE_RATE = 16000;
inline constexpr size_t FRAME_SAMPLES = 480;
inline constexpr size_t PREROLL_FRAMES = 10;
inline constexpr uint32_t END_SILENCE_FRAMES = 27;
inline constexpr uint32_t MIN_SPEECH_FRAMES = 12;
inline constexpr size_t MAX_SEGMENT_SAMPLES = 288000;
inline constexpr float INITIAL_NOISE_FLOOR = 0.002f;
inline constexpr float MIN_SPEECH_THRESHOLD = 0.006f;
inline constexpr float THRESHOLD_FACTOR = 3.0f;
inline constexpr float NOISE_ADAPT_RATE = 0.05f;

// Where a chunk was captured. Each source has its own detector, so the two never share a clip.
enum class CaptureSource : uint8_t { microphone = 0, system_audio = 1 };
inline constexpr size_t CAPTURE_SOURCE_COUNT = 2;

struct SourcedChunk {
  CaptureSource source = CaptureSource::microphone;
  AudioChunk chunk;
};

using Clip = std::vector<float>;

// Linear resampling to 16 kHz whose read position runs on across blocks of the same rate.
class Resampler {
 public:
  // Appends the 16 kHz samples of one mono block to `out`.
  void append(std::span<const float> x, uint32_t sample_rate, std::vector<float>& out);

  double phase() const { return phase_; }

 private:
  double phase_ = 0.0;
  uint32_t last_rate_ = 0;
  float last_sample_ = 0.0f;
};

// The detector of one source. Not thread-safe: one thread owns it.
class Segmenter {
 public:
  Segmenter();

  // Processes one block of interleaved samples and appends the clips that ended in it to `ready`,
  // in the order they ended.
  void push(std::span<const float> samples, uint32_t sample_rate, uint16_t channels,
            std::vector<Clip>& ready);
  void push(const AudioChunk& chunk, std::vector<Clip>& ready) {
    push(chunk.samples, chunk.sample_rate, chunk.channels, ready);
  }
  // Ends the stream: the open clip when it holds enough speech, else nothing.
  std::optional<Clip> flush();

  double resample_phase() const { return resampler_.phase(); }
  bool in_speech() const { return in_speech_; }
  size_t pending_samples() const { return pending_.size(); }

 private:
  void to_mono(std::span<const float> samples, uint16_t channels);
  void cut_frames(std::vector<Clip>& ready);
  void frame(const float* f, std::vector<Clip>& ready);
  void end_test(std::vector<Clip>& ready);
  void open_segment(const float* f);

  std::vector<float> mono_;
  std::vector<float> pending_;
  std::vector<float> preroll_;  // ring of PREROLL_FRAMES frames
  size_t preroll_head_ = 0;     // oldest frame
  size_t preroll_count_ = 0;
  Clip segment_;
  Resampler resampler_;
  float noise_floor_ = INITIAL_NOISE_FLOOR;
  bool in_speech_ = false;
  uint32_t speech_frames_ = 0;
  uint32_t silence_frames_ = 0;
};

// The canonical 44-byte-header PCM WAV file of a 16 kHz mono clip.
std::vector<uint8_t> wav_file(std::span<const float> samples);
// {wav_base64, duration_ms, ended_at}, members in that order.
Json segment_payload(std::span<const float> samples, uint64_t ended_at);
// Builds the clip's payload and emits `audio-segment`; a failed emit is printed and the clip dropped.
void emit_segment(shell::AppHandle& app, std::span<const float> samples);

// Thread body: segments every chunk of the channel by source until every sender is gone, then
// flushes each source's open clip. Once `muted` reads true nothing more is emitted.
void run_segmenter(Receiver<SourcedChunk> chunks, shell::AppHandle& app,
                   std::shared_ptr<const std::atomic<bool>> muted = nullptr);

}  // namespace quorvane::audio
