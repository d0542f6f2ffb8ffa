#pragma once
// The gate: the login window alone, the permissions window alone, or the overlay (chat + island).
// It orchestrates windows, shortcuts and recording, so it sits above the window, hotkeys and audio
// modules, which never call it.
// Every change sends `gate` with the gate's name. All operations run on the main loop.
#include <string_view>

#include "core/result.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::gate {

inline constexpr double kIslandOverlayOpacity = 1.0;
inline constexpr double kChatOverlayOpacity = 0.88;
inline constexpr double kPermissionsWidth = 480;
inline constexpr double kPermissionsHeight = 460;

void emit_gate(shell::AppHandle& app, std::string_view gate);

Result<> show_login(shell::AppHandle& app);
Result<> show_permissions(shell::AppHandle& app);
Result<> enter_overlay(shell::AppHandle& app);
Result<> exit_overlay(shell::AppHandle& app);
// A second call while one runs returns success at once and does nothing.
Result<> sign_out(shell::AppHandle& app);

// The page of window `label` lost its web process and loads again, showing nothing recorded and the
// island collapsed: the host's state goes back to that, so no capture runs unseen and the island
// takes no clicks beyond the pill it draws.
void page_lost(shell::AppHandle& app, std::string_view label);

}  // namespace quorvane::gate
