#pragma once
// Shortcut texts such as "CommandOrControl+Alt+Backspace": modifiers first, one key last, joined by
// "+", matched without regard to case. On this platform CommandOrControl means Control and
// Command/Cmd/Super the meta key.
#include <string_view>

#include "core/result.hpp"
#include "platform/shortcuts.hpp"

namespace quorvane::hotkeys {

// The text without leading and trailing white space.
std::string_view trim_space(std::string_view text);

// The combination a text names, or the parse error text.
Result<platform::Shortcut> parse_shortcut(std::string_view text);

}  // namespace quorvane::hotkeys
