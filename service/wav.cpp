/*
 * Turns an uploaded RIFF/WAVE clip into 16 kHz mono 16-bit samples. decode_wav walks the chunks to
 * find the format and data chunks, then reads each frame's channels through sample_at as floats in
 * -1..1 and averages them. It then resamples by linear interpolation and scales the result back to
 * 16-bit. rms_level measures the loudness of the result.
 */
#include "wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qsvc {

namespace {
constexpr int kTargetRate = 16000;
// WAVE_FORMAT_EXTENSIBLE keeps the real format code in its extension, which decode_wav reads at
// offset 24 of the fmt chunk.
constexpr uint16_t kFormatPcm = 1, kFormatFloat = 3, kFormatExtensible = 0xFFFE;

// Reads byte by byte, so any alignment and host byte order works; the top byte is widened before
// its shift so it cannot overflow an int.
uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}
uint16_t le16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}

// 8-bit samples are unsigned with 128 as zero; wider integers are divided by 2^(bits-1); a NaN or
// infinite float becomes 0.
float sample_at(const char* p, uint16_t format, uint16_t bits) {
  if (format == kFormatFloat) {
    float f;
    std::memcpy(&f, p, 4);
    return std::isfinite(f) ? std::clamp(f, -1.0f, 1.0f) : 0.0f;
  }
  switch (bits) {
    case 8: return (static_cast<unsigned char>(p[0]) - 128) / 128.0f;
    case 16: return static_cast<int16_t>(le16(p)) / 32768.0f;
    case 24: {
      // The third byte goes through signed char so the sign extends: bytes 00 00 80 give -8388608,
      // which is -1.0.
      const int32_t v = static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8) |
                        static_cast<int32_t>(static_cast<signed char>(p[2])) * 65536;
      return v / 8388608.0f;
    }
    default: return static_cast<int32_t>(le32(p)) / 2147483648.0f;
  }
}
}  // namespace

std::expected<Pcm16, std::string> decode_wav(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
    return std::unexpected("The file is not a WAV file.");
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  std::string_view data;
  bool have_fmt = false, have_data = false;
  // Chunks start after the 12-byte RIFF header; each has a 4-byte id, a 4-byte size and a body
  // padded to an even length.
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::string_view id = bytes.substr(pos, 4);
    const uint32_t size = le32(bytes.data() + pos + 4);
    const std::size_t body = pos + 8;
    const std::size_t available = bytes.size() - body;
    if (id == "fmt ") {
      // The fields read below need at least 16 bytes of body, all of them inside the upload.
      if (size < 16 || size > available) return std::unexpected("The WAV file's format chunk is damaged.");
      format = le16(bytes.data() + body);
      channels = le16(bytes.data() + body + 2);
      rate = le32(bytes.data() + body + 4);
      bits = le16(bytes.data() + body + 14);
      if (format == kFormatExtensible && size >= 26) format = le16(bytes.data() + body + 24);
      have_fmt = true;
    } else if (id == "data") {
      // Streamed WAV writers leave the size unset or too large: take what is there.
      data = bytes.substr(body, std::min<std::size_t>(size, available));
      have_data = true;
      // The walk ends at the data chunk, so a fmt chunk placed after it is never seen.
      break;
    }
    if (size > available) break;
    // The pad byte of an odd-sized chunk is skipped.
    pos = body + size + (size & 1);
  }
  if (!have_fmt || !have_data) return std::unexpected("The WAV file has no audio data.");
  const bool supported = (format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) ||
                         (format == kFormatFloat && bits == 32);
  if (!supported) return std::unexpected("The WAV file's sample format is not supported.");
  if (channels == 0 || channels > 32 || rate < 1000 || rate > 384000)
    return std::unexpected("The WAV file's channel count or sample rate is not supported.");

  // This is never zero: channels is at least 1 and bits at least 8. A trailing partial frame is
  // dropped by the division below.
  const std::size_t frame_bytes = static_cast<std::size_t>(channels) * (bits / 8);
  const std::size_t frames = data.size() / frame_bytes;
  std::vector<float> mono(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (uint16_t c = 0; c < channels; ++c) sum += sample_at(data.data() + f * frame_bytes + c * (bits / 8), format, bits);
    mono[f] = sum / channels;
  }
  // Linear interpolation is plenty for speech recognition at these rates.
  Pcm16 out;
  // At 44100 Hz the step is 2.75625, so 44100 frames give 16000 output samples.
  const double step = static_cast<double>(rate) / kTargetRate;
  const std::size_t out_frames = frames == 0 ? 0 : static_cast<std::size_t>(frames / step);
  out.samples.reserve(out_frames);
  for (std::size_t i = 0; i < out_frames; ++i) {
    const double at = i * step;
    const std::size_t k = static_cast<std::size_t>(at);
    const double frac = at - k;
    // Near the end, k+1 is held at the last frame instead of reading past it.
    const float a = mono[std::min(k, frames - 1)], b = mono[std::min(k + 1, frames - 1)];
    const double v = (a + (b - a) * frac) * 32767.0;
    out.samples.push_back(static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0)));
  }
  return out;
}

double rms_level(const std::vector<int16_t>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  // Samples 3 and -4 give sqrt(12.5), about 3.54.
  for (int16_t s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / samples.size());
}

}  // namespace qsvc
