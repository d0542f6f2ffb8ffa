#pragma once
// Window preparation at start-up, the island's and the chat window's places, and the saved chat
// position in "window.json".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "platform/platform.hpp"

namespace quorvane::shell {
class AppHandle;
class SettingsStore;
}  // namespace quorvane::shell

namespace quorvane::window {

inline constexpr double kIslandWidth = 720;
inline constexpr double kIslandHeight = 610;
inline constexpr int32_t kIslandTop = 10;
inline constexpr int32_t kChatRightMargin = 16;
inline constexpr int32_t kChatTop = 48;
inline constexpr std::string_view kWindowStoreFile = "window.json";
inline constexpr std::chrono::milliseconds kWindowStoreAutosave{100};

// Always on top, no taskbar button, on every workspace, excluded from capture.
Result<> prepare_overlay_window(platform::Windows& windows, std::string_view label);

Result<> place_island(platform::Windows& windows);
Result<> place_chat_default(shell::AppHandle& app);
// True when a saved position was applied, false when the chat window needs its default place.
Result<bool> restore_chat_position(shell::AppHandle& app);

Result<shell::SettingsStore*> window_store(shell::AppHandle& app);

// Centres a window without a frame in its monitor's work area at `size` (logical), the size just
// asked for: a window resized a moment ago still reads its old size, or a mix of old and new while
// the window manager catches up. "no monitor" when it is on none.
Result<> center_window_with_size(platform::Windows& windows, std::string_view label, platform::LogicalSize size);

// Moves the chat window and saves the place it was given, hidden or not: a window that is not shown
// reports no move at all on this platform.
Result<> move_chat_window(shell::AppHandle& app, platform::PhysicalPosition position);
// Sets `chatBounds` to `position` unless that is the place saved last; when the store cannot be
// opened, writes one "Quorvane: save chat position: {}" line instead.
void store_chat_position(shell::AppHandle& app, platform::PhysicalPosition position);

// The window-event hook: stores every move the shell reports for the chat window; everything else
// is ignored.
void save_chat_position(shell::AppHandle& app, std::string_view label, const platform::WindowEvent& event);

// Pure arithmetic, exposed for tests. Sums run in 64 bits and saturate to 32.
platform::PhysicalPosition island_position(const platform::Rect& work_area, platform::PhysicalSize outer);
platform::PhysicalPosition chat_default_position(const platform::Rect& work_area, platform::PhysicalSize outer);
platform::PhysicalPosition clamp_into_work_area(const platform::Rect& work_area, platform::PhysicalPosition pos,
                                                platform::PhysicalSize outer);
// `chatBounds` as stored, or nullopt when absent or malformed; numbers drop their fraction and
// saturate to 32 bits.
std::optional<platform::PhysicalPosition> parse_chat_bounds(const Json& value);

}  // namespace quorvane::window
