#pragma once
// The program's diagnostics: one line each on standard error, "Quorvane: " and the text. Texts often
// carry what came from outside (a page, the sound server, a file name), so every control character in
// them is replaced and no text can end the line early or forge one of its own.
#include <cstdio>
#include <string>
#include <string_view>

namespace quorvane {

// The line as written, line feed included. C0 controls, DEL and the C1 controls (as UTF-8) each become
// one U+FFFD; every other byte is kept as it is.
inline std::string log_text(std::string_view text) {
  constexpr std::string_view kPrefix = "Quorvane: ", kReplacement = "\xEF\xBF\xBD";
  std::string line;
  line.reserve(kPrefix.size() + text.size() + 1);
  line += kPrefix;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      line += kReplacement;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      line += kReplacement;
      ++i;
    } else {
      line += static_cast<char>(c);
    }
  }
  line += '\n';
  return line;
}

// One write, so lines from several threads never interleave.
inline void log_line(std::string_view text) {
  const std::string line = log_text(text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quorvane
