#pragma once
// Window helpers shared by every host module. Each has one failure policy: some return the error
// text, some ignore failures, and some skip a missing window.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/platform.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::window {

inline constexpr std::string_view kLoginLabel = "login";
inline constexpr std::string_view kPermissionsLabel = "permissions";
inline constexpr std::string_view kIslandLabel = "island";
inline constexpr std::string_view kChatLabel = "chat";

// A pixel coordinate computed in 64 bits, clamped into the signed 32-bit range windows use.
inline int32_t saturate(int64_t value) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// "window '{label}' not found".
std::string window_not_found(std::string_view label);

// The window's label when it exists, else "window '{label}' not found".
Result<std::string> window_by_label(shell::AppHandle& app, std::string_view label);

// GateState, read under its lock.
bool overlay_active(shell::AppHandle& app);
// Records that the user hid (true) or showed (false) the overlay windows while it is the gate.
void set_overlay_hidden(shell::AppHandle& app, bool hidden);

// The monitor whose work area is nearest to (x, y), the first listed among equals; the window's own
// monitor when the system lists none; "no monitor" when there is none at all.
Result<platform::Monitor> nearest_monitor(platform::Windows& windows, std::string_view label, int32_t x, int32_t y);
// Squared distance from (x, y) to the work area; 0 inside it. Exposed for tests.
int64_t work_area_distance(const platform::Rect& work_area, int32_t x, int32_t y);

Result<> exclude_from_capture(platform::Windows& windows, std::string_view label);

// Opacity clamped to 0.2..1.0, as a whole-window alpha.
uint8_t opacity_alpha(double opacity);
Result<> apply_window_opacity(platform::Windows& windows, std::string_view label, double opacity);

// Click-through, then hidden; a missing window and every failure are ignored.
void hide_window(shell::AppHandle& app, std::string_view label);

// Excluded from capture, takes the mouse, always on top, shown and focused. Returns the label.
Result<std::string> show_window(shell::AppHandle& app, std::string_view label);

// Centred in its monitor's work area; "no monitor" when it is on none.
Result<> center_window(platform::Windows& windows, std::string_view label);

// Lets the login and permissions windows drop below a system prompt; failures are ignored.
void unpin_gate_windows(shell::AppHandle& app);

}  // namespace quorvane::window
