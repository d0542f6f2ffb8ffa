#pragma once
// Reading an uploaded WAV clip into the 16 kHz mono 16-bit samples the recogniser expects.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qsvc {

struct Pcm16 {
  std::vector<int16_t> samples;  // mono, 16 kHz
};

// Accepts RIFF/WAVE with 8/16/24/32-bit integer or 32-bit float samples, any channel count and
// rate; the error is a sentence for the uploader.
std::expected<Pcm16, std::string> decode_wav(std::string_view bytes);

// Root-mean-square level of the samples, 0..32767.
double rms_level(const std::vector<int16_t>& samples);

}  // namespace qsvc
