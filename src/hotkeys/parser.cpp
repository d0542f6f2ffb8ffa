/*
 * Turns shortcut texts into platform::Shortcut values. The text is split on "+", each piece is
 * trimmed and upper-cased, modifier words OR their bits into a mask, and exactly one key name,
 * which must come last, is mapped to a key code such as "KeyA", "Digit3", "F12" or "ArrowUp".
 * Matching ignores case because only ASCII a to z are folded and every table holds upper-case
 * words. Errors come back as readable text for the pages.
 */
#include "hotkeys/parser.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::hotkeys {
namespace {

using platform::Shortcut;

// Folds only ASCII a to z; every other byte passes through unchanged.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Expects an upper-cased name; nullopt tells the caller to try the piece as a key instead.
std::optional<uint8_t> modifier(const std::string& name) {
  struct Word {
    std::string_view name;
    uint8_t bit;
  };
  // CommandOrControl and its spellings mean Control here; Command is the meta key.
  static constexpr std::array<Word, 12> kWords{{
      {"ALT", platform::kAlt},
      {"OPTION", platform::kAlt},
      {"CONTROL", platform::kControl},
      {"CTRL", platform::kControl},
      {"COMMAND", platform::kSuper},
      {"CMD", platform::kSuper},
      {"SUPER", platform::kSuper},
      {"SHIFT", platform::kShift},
      {"COMMANDORCONTROL", platform::kControl},
      {"COMMANDORCTRL", platform::kControl},
      {"CMDORCTRL", platform::kControl},
      {"CMDORCONTROL", platform::kControl},
  }};
  for (const Word& word : kWords) {
    if (word.name == name) return word.bit;
  }
  return std::nullopt;
}

std::optional<std::string> key_code(const std::string& name) {
  // A single letter and "KEY" plus one letter give the same code: both "A" and "KEYA" become
  // "KeyA".
  if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z') return "Key" + name;
  if (name.size() == 4 && name.starts_with("KEY") && name[3] >= 'A' && name[3] <= 'Z') {
    return std::string("Key") + name[3];
  }
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') return "Digit" + name;
  if (name.size() == 6 && name.starts_with("DIGIT") && name[5] >= '0' && name[5] <= '9') {
    return std::string("Digit") + name[5];
  }
  // Only "F1" to "F24" pass. "F05" is refused for its leading zero, "F0" and "F25" fail the range,
  // and "FX" returns nullopt here without reaching the table. A lone "F" was already taken as
  // "KeyF" above.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
    int number = 0;
    for (size_t i = 1; i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9') return std::nullopt;
      number = number * 10 + (name[i] - '0');
    }
    if (name[1] != '0' && number >= 1 && number <= 24) return "F" + std::to_string(number);
    return std::nullopt;
  }
  struct Name {
    std::string_view name;
    std::string_view code;
  };
  static constexpr std::array<Name, 40> kNames{{
      {"UP", "ArrowUp"},          {"ARROWUP", "ArrowUp"},
      {"DOWN", "ArrowDown"},      {"ARROWDOWN", "ArrowDown"},
      {"LEFT", "ArrowLeft"},      {"ARROWLEFT", "ArrowLeft"},
      {"RIGHT", "ArrowRight"},    {"ARROWRIGHT", "ArrowRight"},
      {"BACKSPACE", "Backspace"}, {"DELETE", "Delete"},
      {"INSERT", "Insert"},       {"ENTER", "Enter"},
      {"SPACE", "Space"},         {"TAB", "Tab"},
      {"HOME", "Home"},           {"END", "End"},
      {"PAGEUP", "PageUp"},       {"PAGEDOWN", "PageDown"},
      {"ESCAPE", "Escape"},       {"ESC", "Escape"},
      {",", "Comma"},             {"COMMA", "Comma"},
      {".", "Period"},            {"PERIOD", "Period"},
      {"-", "Minus"},             {"MINUS", "Minus"},
      {"=", "Equal"},             {"EQUAL", "Equal"},
      {";", "Semicolon"},         {"SEMICOLON", "Semicolon"},
      {"'", "Quote"},             {"QUOTE", "Quote"},
      {"/", "Slash"},             {"SLASH", "Slash"},
      {"\\", "Backslash"},        {"BACKSLASH", "Backslash"},
      {"[", "BracketLeft"},       {"BRACKETLEFT", "BracketLeft"},
      {"]", "BracketRight"},      {"BRACKETRIGHT", "BracketRight"},
  }};
  for (const Name& entry : kNames) {
    if (entry.name == name) return std::string(entry.code);
  }
  if (name == "`" || name == "BACKQUOTE") return "Backquote";
  return std::nullopt;
}

// The lookup is upper-cased, but the error quotes the piece as the user wrote it.
Result<std::string> parse_key(std::string_view piece) {
  if (auto code = key_code(upper(piece))) return *code;
  return fail("Couldn't recognize \"" + std::string(piece) +
              "\" as a valid key for hotkey, if you feel like it should be, please report this to the "
              "maintainers of the shortcut facility");
}

std::string invalid_format(std::string_view text) {
  return "Invalid hotkey format: \"" + std::string(text) +
         "\", an hotkey should have the modifiers first and only one main key, for example: \"Shift + Alt + K\"";
}

}  // namespace

// Empty or all-blank text gives an empty view; otherwise the span from the first to the last
// non-space character, so "  Alt " becomes "Alt".
std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

Result<platform::Shortcut> parse_shortcut(std::string_view text) {
  std::vector<std::string_view> pieces;
  // Splits on every "+" and keeps empty pieces: "Ctrl++" gives "Ctrl", "" and "", so no plus key
  // can be named and such a text ends in the empty-token error.
  for (size_t start = 0;;) {
    const size_t plus = text.find('+', start);
    pieces.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }

  // A text without "+" is a key name taken whole, spaces included.
  if (pieces.size() == 1) {
    // parse_key does not trim, so " A" is not recognized. An empty text also fails here as an
    // unknown key.
    auto key = parse_key(text);
    if (!key) return fail(key.error());
    return Shortcut{0, *key};
  }

  Shortcut shortcut;
  bool have_key = false;
  for (std::string_view raw : pieces) {
    const std::string_view piece = trim_space(raw);
    // Checked before have_key, so "Ctrl+A+" reports the empty token rather than the format error.
    if (piece.empty()) return fail("Found empty token while parsing hotkey: " + std::string(text));
    // Any piece after the key fails, even a modifier, so "A+Shift" is invalid. "Shift+Shift+A" is
    // accepted with the bit set once.
    if (have_key) return fail(invalid_format(text));
    if (auto bit = modifier(upper(piece))) {
      shortcut.modifiers |= *bit;
      continue;
    }
    auto key = parse_key(piece);
    if (!key) return fail(key.error());
    shortcut.key = std::move(*key);
    have_key = true;
  }
  // A text of modifiers only, such as "Ctrl+Alt", ends here.
  if (!have_key) return fail(invalid_format(text));
  return shortcut;
}

}  // namespace quorvane::hotkeys
