#pragma once
// UTF-8 as the Unicode standard defines it: no overlong forms, no surrogates, nothing past U+10FFFF.
// Header-only, so the service can share it without linking any of the host.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

// What starts at s[i]: a whole well-formed sequence (`valid`), or the longest start of one that
// breaks off there, at least one byte, which a lossy reader replaces with one U+FFFD.
struct Utf8Step {
  std::size_t length;
  bool valid;
};

constexpr Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, true};
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range; later ones are 80..BF
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  if (need == 0) return {1, false};
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) return {j - i, false};
    const auto b = static_cast<unsigned char>(s[j]);
    if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) return {j - i, false};
  }
  return {j - i, true};
}

constexpr bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

// `s` with each broken sequence replaced by one U+FFFD.
inline std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    if (step.valid) out.append(s.substr(i, step.length));
    else out.append("\xEF\xBF\xBD");
    i += step.length;
  }
  return out;
}

}  // namespace quorvane
