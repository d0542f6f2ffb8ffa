// Built with -ffp-contract=off: the clip samples and the speech decisions must not depend on whether
// the compiler fuses a multiply and an add.
#include "audio/segmenter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "shell/app.hpp"

namespace quorvane::audio {

// Turns interleaved float chunks into speech clips: each chunk is averaged to mono, resampled by
// linear interpolation to TARGET_SAMPLE_RATE, and cut into fixed frames whose root-mean-square
// level is compared with a threshold that follows a noise floor. Quiet frames wait in a small ring
// so that a clip starts a little before its first loud frame; a clip ends after enough quiet
// frames or at its size limit. Finished clips become 16-bit mono WAV bytes, sent base64-encoded in
// an "audio-segment" event. run_segmenter keeps one Segmenter per capture source and flushes each
// once its channel closes.
void Resampler::append(std::span<const float> x, uint32_t sample_rate, std::vector<float>& out) {
  if (sample_rate == 0 || x.empty()) return;
  if (sample_rate != last_rate_) {
    last_rate_ = sample_rate;
    phase_ = 0.0;
  }
  if (sample_rate == TARGET_SAMPLE_RATE) {
    out.insert(out.end(), x.begin(), x.end());
    return;
  }
  // Input samples per output sample; at 48000 Hz it is 3.0. With ten input samples and phase 0, p
  // takes 0, 3 and 6, and then stops at 9.
  const double step = static_cast<double>(sample_rate) / 16000.0;
  const size_t n = x.size();
  const double last_index = static_cast<double>(n) - 1.0;
  double p = phase_;
  // Room for every output; the exact count depends on how the additions of `step` round.
  const size_t start = out.size();
  const double room = last_index - p;
  // The two extra slots cover rounding; the surplus is trimmed once the loop ends.
  out.resize(start + (room > 0 ? static_cast<size_t>(room / step) + 2 : 0));
  float* o = out.data() + start;
  while (p < last_index) {
    // p never lies below -1, so truncation gives the floor except on [-1, 0).
    const double whole = p < 0.0 ? -1.0 : static_cast<double>(static_cast<int64_t>(p));
    const auto i = static_cast<ptrdiff_t>(whole);
    // A negative index points at the last sample of the previous chunk, so output is interpolated
    // across the join.
    const float a = i < 0 ? last_sample_ : x[static_cast<size_t>(i)];
    const float b = x[static_cast<size_t>(i + 1)];
    const auto f = static_cast<float>(p - whole);
    *o++ = (b - a) * f + a;
    p = p + step;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  // The phase carries into the next chunk relative to its first sample: in the example above, 9 −
  // 10 gives −1, so the next output is the previous chunk's last sample.
  phase_ = p - static_cast<double>(n);
  last_sample_ = x[n - 1];
}

Segmenter::Segmenter() : preroll_(PREROLL_FRAMES * FRAME_SAMPLES) {}

void Segmenter::to_mono(std::span<const float> samples, uint16_t channels) {
  mono_.clear();
  if (channels < 2) {
    mono_.assign(samples.begin(), samples.end());
    return;
  }
  // Samples left over after the last full group are dropped.
  const size_t groups = samples.size() / channels;
  const auto count = static_cast<float>(channels);
  mono_.resize(groups);
  const float* in = samples.data();
  if (channels == 2) {
    for (size_t g = 0; g < groups; ++g) mono_[g] = (in[2 * g] + in[2 * g + 1]) / count;
    return;
  }
  for (size_t g = 0; g < groups; ++g) {
    const float* group = in + g * channels;
    float sum = group[0];
    for (uint16_t c = 1; c < channels; ++c) sum += group[c];
    mono_[g] = sum / count;
  }
}

void Segmenter::push(std::span<const float> samples, uint32_t sample_rate, uint16_t channels,
                     std::vector<Clip>& ready) {
  to_mono(samples, channels);
  if (sample_rate != 0 && !mono_.empty()) resampler_.append(mono_, sample_rate, pending_);
  cut_frames(ready);
}

void Segmenter::cut_frames(std::vector<Clip>& ready) {
  size_t read = 0;
  while (pending_.size() - read >= FRAME_SAMPLES) {
    frame(pending_.data() + read, ready);
    read += FRAME_SAMPLES;
  }
  // A partial frame stays in pending_ until later samples complete it.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(read));
}

void Segmenter::open_segment(const float* f) {
  in_speech_ = true;
  // The frame that opens the segment counts as its first speech frame; the preroll frames, oldest
  // first, go before it.
  speech_frames_ = 1;
  silence_frames_ = 0;
  segment_.clear();
  segment_.reserve(MAX_SEGMENT_SAMPLES);
  for (size_t k = 0; k < preroll_count_; ++k) {
    const float* old = preroll_.data() + ((preroll_head_ + k) % PREROLL_FRAMES) * FRAME_SAMPLES;
    segment_.insert(segment_.end(), old, old + FRAME_SAMPLES);
  }
  preroll_head_ = 0;
  preroll_count_ = 0;
  segment_.insert(segment_.end(), f, f + FRAME_SAMPLES);
}

void Segmenter::frame(const float* f, std::vector<Clip>& ready) {
  float sum = 0.0f;
  for (size_t k = 0; k < FRAME_SAMPLES; ++k) sum += f[k] * f[k];
  const float rms = std::sqrt(sum / 480.0f);
  float threshold = noise_floor_ * THRESHOLD_FACTOR;
  // Also catches a not-a-number floor.
  if (!(threshold > MIN_SPEECH_THRESHOLD)) threshold = MIN_SPEECH_THRESHOLD;
  const bool loud = rms > threshold;

  if (loud) {
    if (!in_speech_) {
      open_segment(f);
      return;
    }
    segment_.insert(segment_.end(), f, f + FRAME_SAMPLES);
    ++speech_frames_;
    silence_frames_ = 0;
    end_test(ready);
    return;
  }

  // The floor is adjusted only on quiet frames, so speech does not raise its own threshold.
  noise_floor_ = rms * NOISE_ADAPT_RATE + noise_floor_ * 0.95f;
  if (!in_speech_) {
    size_t slot;
    // When the ring is full, the oldest frame is overwritten and the head moves forward.
    if (preroll_count_ == PREROLL_FRAMES) {
      slot = preroll_head_;
      preroll_head_ = (preroll_head_ + 1) % PREROLL_FRAMES;
    } else {
      slot = (preroll_head_ + preroll_count_) % PREROLL_FRAMES;
      ++preroll_count_;
    }
    std::memcpy(preroll_.data() + slot * FRAME_SAMPLES, f, FRAME_SAMPLES * sizeof(float));
    return;
  }
  // Quiet frames inside a segment are kept, so a clip holds its trailing silence.
  segment_.insert(segment_.end(), f, f + FRAME_SAMPLES);
  ++silence_frames_;
  end_test(ready);
}

void Segmenter::end_test(std::vector<Clip>& ready) {
  // A segment ends after END_SILENCE_FRAMES consecutive quiet frames, since each loud frame resets
  // the count, or once it reaches MAX_SEGMENT_SAMPLES.
  if (silence_frames_ < END_SILENCE_FRAMES && segment_.size() < MAX_SEGMENT_SAMPLES) return;
  const uint32_t speech = speech_frames_;
  in_speech_ = false;
  speech_frames_ = 0;
  silence_frames_ = 0;
  Clip clip = std::move(segment_);
  // Reassigned after the move so that segment_ is in a known empty state for the next segment.
  segment_ = Clip();
  // A segment with too few loud frames is discarded.
  if (speech >= MIN_SPEECH_FRAMES) ready.push_back(std::move(clip));
}

std::optional<Clip> Segmenter::flush() {
  // The partial frame and the preroll are discarded; only an open segment with enough speech is
  // returned.
  pending_.clear();
  preroll_head_ = 0;
  preroll_count_ = 0;
  if (!in_speech_ || speech_frames_ < MIN_SPEECH_FRAMES) return std::nullopt;
  in_speech_ = false;
  speech_frames_ = 0;
  silence_frames_ = 0;
  Clip clip = std::move(segment_);
  segment_ = Clip();
  return clip;
}

namespace {

// Little-endian, as the WAV format requires.
void put_u16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v & 0xff);
  at[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* at, uint32_t v) {
  for (int k = 0; k < 4; ++k) at[k] = static_cast<uint8_t>((v >> (8 * k)) & 0xff);
}

// Copies the four letters without the terminating null.
void put_tag(uint8_t* at, const char (&tag)[5]) { std::memcpy(at, tag, 4); }

int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  const float clamped = std::clamp(x, -1.0f, 1.0f);
  // Values are cast toward zero, so −1.0 becomes −32767, and NaN becomes 0.
  return static_cast<int16_t>(clamped * 32767.0f);
}

uint64_t now_ms_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

// Standard 44-byte PCM header for one channel at 16 bits, so the byte rate is twice the sample
// rate and each block is 2 bytes. For 100 samples the data holds 200 bytes, the RIFF size field is
// 236, and the file is 244 bytes.
std::vector<uint8_t> wav_file(std::span<const float> samples) {
  const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::vector<uint8_t> out(44 + size_t{data_bytes});
  uint8_t* at = out.data();
  put_tag(at, "RIFF");
  put_u32(at + 4, 36 + data_bytes);
  put_tag(at + 8, "WAVE");
  put_tag(at + 12, "fmt ");
  put_u32(at + 16, 16);
  put_u16(at + 20, 1);
  put_u16(at + 22, 1);
  put_u32(at + 24, TARGET_SAMPLE_RATE);
  put_u32(at + 28, TARGET_SAMPLE_RATE * 2);
  put_u16(at + 32, 2);
  put_u16(at + 34, 16);
  put_tag(at + 36, "data");
  put_u32(at + 40, data_bytes);
  at += 44;
  for (float x : samples) {
    put_u16(at, static_cast<uint16_t>(to_pcm16(x)));
    at += 2;
  }
  return out;
}

Json segment_payload(std::span<const float> samples, uint64_t ended_at) {
  Json payload = Json::object();
  payload["wav_base64"] = base64_encode(wav_file(samples));
  // Integer division truncates to whole milliseconds.
  payload["duration_ms"] = static_cast<uint64_t>(samples.size()) * 1000 / TARGET_SAMPLE_RATE;
  payload["ended_at"] = ended_at;
  return payload;
}

void emit_segment(shell::AppHandle& app, std::span<const float> samples) {
  // The 0 is only a placeholder until the next line sets the time.
  Json payload = segment_payload(samples, 0);
  // Read after the encoding, so the time is that of the emission.
  payload["ended_at"] = now_ms_since_epoch();
  Result<> sent = app.emit("audio-segment", payload);
  // A failed emit is only logged; the clip is lost and segmentation continues.
  if (!sent) log_line("failed to emit audio segment: " + sent.error());
}

void run_segmenter(Receiver<SourcedChunk> chunks, shell::AppHandle& app,
                   std::shared_ptr<const std::atomic<bool>> muted) {
  std::array<Segmenter, CAPTURE_SOURCE_COUNT> segmenters;
  std::vector<Clip> ready;
  // Mute is checked for each clip as it is emitted, and a null flag never mutes.
  auto emit = [&](const Clip& clip) {
    if (muted && muted->load()) return;
    emit_segment(app, clip);
  };
  // The loop ends when every sender is gone and the queue has drained.
  while (std::optional<SourcedChunk> item = chunks.recv()) {
    ready.clear();
    segmenters[static_cast<size_t>(item->source)].push(item->chunk, ready);
    for (const Clip& clip : ready) emit(clip);
  }
  // Each source's flush runs only after the channel has closed, so no chunk can arrive after it.
  for (Segmenter& segmenter : segmenters) {
    if (std::optional<Clip> clip = segmenter.flush()) emit(*clip);
  }
}

}  // namespace quorvane::audio
