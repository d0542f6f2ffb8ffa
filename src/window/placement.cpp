/*
 * Positions the island and chat windows inside a monitor's work area and keeps the chat window's
 * position in the window settings store under "chatBounds". Pure placers turn a work area and
 * outer size into a top-left corner, computing in 64 bits and saturating to 32. Every chat move
 * the program makes goes through `move_chat_window`, which saves only after the move succeeds.
 * Moves the shell reports come in through `save_chat_position`, and `LastChatPosition` keeps a
 * move from being saved twice. Restoring reads the saved point, picks the monitor nearest it and
 * clamps the window into that work area.
 */
#include "window/placement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/log.hpp"
#include "shell/app.hpp"
#include "shell/settings_store.hpp"
#include "window/helpers.hpp"

namespace quorvane::window {

namespace {

constexpr std::string_view kChatBoundsKey = "chatBounds";

// A JSON number as a signed 32-bit pixel: the fraction dropped, anything beyond the range saturated,
// so no saved value can overflow the placement arithmetic.
std::optional<int32_t> json_pixel(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return saturate(value.get<int64_t>());
  // An unsigned value is capped at INT32_MAX first, so the cast to int64 cannot wrap.
  if (value.is_number_unsigned())
    return saturate(static_cast<int64_t>(
        std::min<uint64_t>(value.get<uint64_t>(), std::numeric_limits<int32_t>::max())));
  if (value.is_number_float()) {
    double v = std::trunc(value.get<double>());
    if (std::isnan(v)) return std::nullopt;
    // 12.9 becomes 12 and -3.7 becomes -3. An infinity survives trunc, so the clamp to ±2^32 keeps
    // the int64 conversion defined before saturation.
    return saturate(static_cast<int64_t>(std::clamp(v, -4294967296.0, 4294967296.0)));
  }
  // Any value that is not a number is rejected.
  return std::nullopt;
}

// Puts [pos, pos + size) inside [start, start + length), or at `start` when it cannot fit.
int64_t clamp_span(int64_t start, int64_t length, int64_t pos, int64_t size) {
  int64_t lowest = pos >= start ? pos : start;
  // Area 0..1920 with a 400-wide window at 1800 gives min(1800, 1520) = 1520. At -50 it gives 0. A
  // 2000-wide window gives max(0, -80) = 0, its start.
  return std::min(lowest, std::max(start, start + length - size));
}

Result<platform::Rect> current_work_area(platform::Windows& windows, std::string_view label) {
  auto monitor = windows.current_monitor(label);
  if (!monitor) return fail(monitor.error());
  if (!*monitor) return fail("no monitor");
  return (*monitor)->work_area;
}

using Placer = platform::PhysicalPosition (*)(const platform::Rect&, platform::PhysicalSize);

Result<> place(platform::Windows& windows, std::string_view label, Placer placer) {
  auto area = current_work_area(windows, label);
  if (!area) return fail(area.error());
  auto outer = windows.outer_size(label);
  if (!outer) return fail(outer.error());
  return windows.set_outer_position(label, placer(*area, *outer));
}

}  // namespace

platform::PhysicalPosition island_position(const platform::Rect& area, platform::PhysicalSize outer) {
  // Centred: a 1920-wide area and a 500-wide window put it 710 in, kIslandTop below the area's
  // top.
  int64_t x = area.x + (int64_t{area.width} - int64_t{outer.width}) / 2;
  return {saturate(x), saturate(int64_t{area.y} + kIslandTop)};
}

platform::PhysicalPosition chat_default_position(const platform::Rect& area, platform::PhysicalSize outer) {
  // The right edge sits kChatRightMargin inside the area's right edge.
  int64_t x = int64_t{area.x} + area.width - int64_t{outer.width} - kChatRightMargin;
  return {saturate(x), saturate(int64_t{area.y} + kChatTop)};
}

platform::PhysicalPosition clamp_into_work_area(const platform::Rect& area, platform::PhysicalPosition pos,
                                                platform::PhysicalSize outer) {
  return {saturate(clamp_span(area.x, area.width, pos.x, outer.width)),
          saturate(clamp_span(area.y, area.height, pos.y, outer.height))};
}

std::optional<platform::PhysicalPosition> parse_chat_bounds(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto x = value.find("x");
  auto y = value.find("y");
  // Both coordinates are required; any other keys are ignored.
  if (x == value.end() || y == value.end()) return std::nullopt;
  auto px = json_pixel(*x);
  auto py = json_pixel(*y);
  if (!px || !py) return std::nullopt;
  return platform::PhysicalPosition{*px, *py};
}

Result<shell::SettingsStore*> window_store(shell::AppHandle& app) {
  return app.store(kWindowStoreFile, kWindowStoreAutosave);
}

Result<> center_window_with_size(platform::Windows& windows, std::string_view label, platform::LogicalSize size) {
  auto monitor = windows.current_monitor(label);
  if (!monitor) return fail(monitor.error());
  if (!*monitor) return fail("no monitor");
  auto scale = windows.scale_factor(label);
  if (!scale) return fail(scale.error());
  // A logical width of 800 at scale 1.5 becomes 1200 physical pixels before centring.
  const auto physical = [&](double logical) { return std::llround(std::clamp(logical * *scale, 0.0, 1e9)); };
  const auto& area = (*monitor)->work_area;
  return windows.set_outer_position(label, {saturate(area.x + (int64_t{area.width} - physical(size.width)) / 2),
                                            saturate(area.y + (int64_t{area.height} - physical(size.height)) / 2)});
}

Result<> prepare_overlay_window(platform::Windows& windows, std::string_view label) {
  if (auto r = windows.set_always_on_top(label, true); !r) return r;
  if (auto r = windows.set_skip_taskbar(label, true); !r) return r;
  if (auto r = windows.set_visible_on_all_workspaces(label, true); !r) return r;
  (void)windows.set_content_protected(label, true);
  return exclude_from_capture(windows, label);
}

Result<> place_island(platform::Windows& windows) { return place(windows, kIslandLabel, island_position); }

Result<> place_chat_default(shell::AppHandle& app) {
  auto& windows = app.windows();
  auto area = current_work_area(windows, kChatLabel);
  if (!area) return fail(area.error());
  auto outer = windows.outer_size(kChatLabel);
  if (!outer) return fail(outer.error());
  // Going through `move_chat_window` saves the default as the remembered position.
  return move_chat_window(app, chat_default_position(*area, *outer));
}

Result<bool> restore_chat_position(shell::AppHandle& app) {
  auto store = window_store(app);
  // A missing store, a missing key or a malformed value is not an error: it returns false, so the
  // caller can fall back to the default placement.
  if (!store) return false;
  auto saved = (*store)->get(std::string(kChatBoundsKey));
  if (!saved) return false;
  auto pos = parse_chat_bounds(*saved);
  if (!pos) return false;
  auto& windows = app.windows();
  auto outer = windows.outer_size(kChatLabel);
  if (!outer) return fail(outer.error());
  // The nearest monitor is judged by the saved top-left corner, so a position from a monitor now
  // gone lands on the closest remaining one.
  auto monitor = nearest_monitor(windows, kChatLabel, pos->x, pos->y);
  if (!monitor) return fail(monitor.error());
  auto placed = move_chat_window(app, clamp_into_work_area(monitor->work_area, *pos, *outer));
  if (!placed) return fail(placed.error());
  return true;
}

namespace {

// The place last saved or last tried, so one move that the program makes and the shell then reports
// is saved, or its failure written, once. Main loop only.
struct LastChatPosition {
  std::optional<platform::PhysicalPosition> position;
};

LastChatPosition& last_chat_position(shell::AppHandle& app) {
  auto& states = app.states();
  // Created in the app's states on first use and kept there.
  if (auto* last = states.try_state<LastChatPosition>()) return *last;
  states.manage(std::make_shared<LastChatPosition>());
  return states.state<LastChatPosition>();
}

}  // namespace

void store_chat_position(shell::AppHandle& app, platform::PhysicalPosition position) {
  auto& last = last_chat_position(app);
  // The Moved event the shell sends after `move_chat_window` carries the same position, so it
  // returns here.
  if (last.position == position) return;
  // Recorded before the store is opened, so a store that cannot open is logged once per new
  // position.
  last.position = position;
  auto store = window_store(app);
  if (!store) {
    log_line("save chat position: " + store.error());
    return;
  }
  Json bounds{{"x", position.x}, {"y", position.y}};
  // A start that puts the window back where it was saved writes nothing.
  if ((*store)->get(std::string(kChatBoundsKey)) == bounds) return;
  (*store)->set(std::string(kChatBoundsKey), std::move(bounds));
}

Result<> move_chat_window(shell::AppHandle& app, platform::PhysicalPosition position) {
  // A failed move saves nothing.
  if (auto moved = app.windows().set_outer_position(kChatLabel, position); !moved) return moved;
  store_chat_position(app, position);
  return {};
}

void save_chat_position(shell::AppHandle& app, std::string_view label, const platform::WindowEvent& event) {
  // Only the chat window's Moved events count; resizes do not change what is saved.
  if (label != kChatLabel || event.kind != platform::WindowEvent::Kind::Moved) return;
  store_chat_position(app, event.position);
}

}  // namespace quorvane::window
