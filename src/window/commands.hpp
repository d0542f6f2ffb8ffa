#pragma once
// The window commands owned by no other module (the gate has its own, in gate/commands.hpp).
#include "core/result.hpp"

namespace quorvane::shell {
class CommandTable;
}

namespace quorvane::window {

// is_overlay_active, overlay_interactable, set_chat_height, set_opaque_area, set_window_opacity,
// bring_island_front, refresh_capture_exclusion, set_island_expanded and the island_* commands of the
// island tracker.
void register_window_commands(shell::CommandTable& table);

// The chat page's automatic height; the page clamps to the same limits (tests/fixtures/page-limits.json).
inline constexpr double kChatMinHeight = 160;
inline constexpr double kChatMaxHeight = 620;
inline constexpr double kChatMinWidth = 520;
inline constexpr double kChatMaxWidth = 10000;

}  // namespace quorvane::window
