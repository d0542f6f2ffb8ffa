/*
 * Turns shortcut presses into overlay actions and the window changes they need. on_hotkey handles
 * quit, chat moves, visibility and interactability itself, sends every other action to the pages,
 * and logs failures rather than returning them. Showing the overlay again and toggling
 * interactability both end in apply_interactability, which sets click-through for chat and island
 * from the interactable flag and the island's expanded state. move_chat places the chat window at
 * an edge of its monitor's work area.
 */
#include "hotkeys/actions.hpp"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <string>

#include "core/log.hpp"
#include "shell/app.hpp"
#include "window/helpers.hpp"
#include "window/island_tracker.hpp"
#include "window/placement.hpp"
#include "window/states.hpp"

namespace quorvane::hotkeys {
namespace {

using window::kChatLabel;
using window::kIslandLabel;

// Flips the flag under its lock and applies it only after the lock is released.
void toggle_interactability(shell::AppHandle& app) {
  auto& input = app.states().state<window::OverlayInputState>();
  {
    std::lock_guard lock(input.mutex);
    input.interactable = !input.interactable;
  }
  apply_interactability(app);
}

}  // namespace

// Only presses act. quit and toggle_interactability return at once; every other branch leaves a
// Result, which is logged with the action's name when it failed.
void on_hotkey(shell::AppHandle& app, std::string_view action, platform::ShortcutState state) {
  if (state != platform::ShortcutState::Pressed) return;

  Result<> outcome;
  if (action == "quit") {
    app.request_exit(0);
    return;
  } else if (action == "move_chat_left") {
    outcome = move_chat(app, -1);
  } else if (action == "move_chat_right") {
    outcome = move_chat(app, +1);
  } else if (action == "toggle_visibility") {
    auto shown = toggle_overlay_visibility(app);
    if (!shown) outcome = fail(shown.error());
  } else if (action == "toggle_interactability") {
    toggle_interactability(app);
    return;
  } else {
    // Actions not handled here reach the pages as a hotkey event naming the action.
    outcome = app.emit_until_heard("hotkey", Json{{"action", std::string(action)}});
  }
  if (!outcome) {
    log_line(fmt::format("shortcut '{}' failed: {}", action, outcome.error()));
  }
}

// Returns true only after showing; false when the overlay is not active or after hiding.
Result<bool> toggle_overlay_visibility(shell::AppHandle& app) {
  if (!window::overlay_active(app)) return false;
  if (auto found = window::window_by_label(app, kChatLabel); !found) return fail(found.error());
  if (auto found = window::window_by_label(app, kIslandLabel); !found) return fail(found.error());

  auto& windows = app.windows();
  // The chat window alone decides the direction.
  auto visible = windows.is_visible(kChatLabel);
  if (!visible) return fail(visible.error());

  // Both windows become click-through and the island collapses before they are hidden.
  if (*visible) {
    window::set_overlay_hidden(app, true);
    window::collapse_island(app);
    set_click_through(app, kChatLabel, true);
    set_click_through(app, kIslandLabel, true);
    if (auto hidden = windows.hide(kChatLabel); !hidden) return fail(hidden.error());
    if (auto hidden = windows.hide(kIslandLabel); !hidden) return fail(hidden.error());
    return false;
  }

  window::set_overlay_hidden(app, false);
  // Exclusion is applied again before the windows appear, so no frame of them reaches a capture.
  if (auto excluded = window::exclude_from_capture(windows, kChatLabel); !excluded) return fail(excluded.error());
  if (auto excluded = window::exclude_from_capture(windows, kIslandLabel); !excluded) return fail(excluded.error());
  if (auto shown = windows.show(kChatLabel); !shown) return fail(shown.error());
  if (auto shown = windows.show(kIslandLabel); !shown) return fail(shown.error());
  if (auto raised = window::bring_island_to_front(app); !raised) return fail(raised.error());
  apply_interactability(app);
  return true;
}

void apply_interactability(shell::AppHandle& app) {
  const bool interactable = window::is_interactable(app);
  set_click_through(app, kChatLabel, !interactable);
  if (interactable) {
    bool expanded = false;
    {
      auto& island = app.states().state<window::IslandTrackerState>();
      std::lock_guard lock(island.mutex);
      expanded = island.expanded;
    }
    window::set_island_click_through(app, !expanded);
  } else {
    window::collapse_island(app);
  }
  (void)app.emit("interactability-changed", interactable);
}

// Works in 64-bit so sums cannot overflow before saturate narrows them. With area x 0, width 1920
// and a 400-wide window, moving right targets 1520 minus the margin; a window wider than the area
// is pinned to the area's left edge.
platform::PhysicalPosition chat_edge_position(const platform::Rect& area, platform::PhysicalSize size,
                                              platform::PhysicalPosition position, int direction) {
  const int64_t ax = area.x, ay = area.y, aw = area.width, ah = area.height;
  const int64_t w = size.width, h = size.height;
  const int64_t tx = direction < 0 ? ax + kChatEdgeMargin : ax + aw - w - kChatEdgeMargin;
  const int64_t mx = std::max(ax, ax + aw - w);
  const int64_t x = tx < ax ? ax : std::min(tx, mx);
  const int64_t my = std::max(ay, ay + ah - h);
  // The vertical position is kept, clamped so the window stays inside the work area where it fits.
  const int64_t y = position.y < ay ? ay : std::min<int64_t>(position.y, my);
  return {window::saturate(x), window::saturate(y)};
}

Result<> move_chat(shell::AppHandle& app, int direction) {
  if (auto found = window::window_by_label(app, kChatLabel); !found) return fail(found.error());
  auto& windows = app.windows();
  auto size = windows.outer_size(kChatLabel);
  if (!size) return fail(size.error());
  auto position = windows.outer_position(kChatLabel);
  if (!position) return fail(position.error());

  std::optional<platform::Monitor> monitor;
  // A monitor query that succeeds without a monitor falls back to the one nearest the window's
  // position.
  if (auto current = windows.current_monitor(kChatLabel); current && *current) monitor = **current;
  if (!monitor) {
    auto nearest = window::nearest_monitor(windows, kChatLabel, position->x, position->y);
    if (!nearest) return fail(nearest.error());
    monitor = *nearest;
  }
  // Saved here with the place it was given: while the overlay is hidden no move is reported.
  return window::move_chat_window(app, chat_edge_position(monitor->work_area, *size, *position, direction));
}

// Does nothing for a missing window; the platform's result is ignored.
void set_click_through(shell::AppHandle& app, std::string_view label, bool ignore) {
  auto& windows = app.windows();
  if (!windows.has_window(label)) return;
  (void)windows.set_ignore_cursor_events(label, ignore);
}

}  // namespace quorvane::hotkeys
