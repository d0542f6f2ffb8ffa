#pragma once
// What a registered shortcut does when pressed: the host performs quit, hide/show, click-through and
// the chat moves itself; every other action goes to the pages as the `hotkey` event.
#include <string_view>

#include "core/result.hpp"
#include "platform/platform.hpp"
#include "platform/shortcuts.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::hotkeys {

// Margin between the chat window and the work area's side edge, physical pixels.
inline constexpr int32_t kChatEdgeMargin = 20;

void on_hotkey(shell::AppHandle& app, std::string_view action, platform::ShortcutState state);

// Hides or shows chat and island while the overlay is active; the new visibility, false when the
// overlay is not active.
Result<bool> toggle_overlay_visibility(shell::AppHandle& app);

// Applies OverlayInputState to the chat and island windows and emits `interactability-changed`.
void apply_interactability(shell::AppHandle& app);

// Moves the chat window to the left (direction < 0) or right edge of its monitor's work area.
Result<> move_chat(shell::AppHandle& app, int direction);

// Where move_chat puts a window of `size` at `position` inside `work_area`.
platform::PhysicalPosition chat_edge_position(const platform::Rect& work_area, platform::PhysicalSize size,
                                              platform::PhysicalPosition position, int direction);

// Click-through for one window; failures and a missing window are ignored.
void set_click_through(shell::AppHandle& app, std::string_view label, bool ignore);

}  // namespace quorvane::hotkeys
