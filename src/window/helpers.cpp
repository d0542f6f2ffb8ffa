/*
 * Implements the window operations shared across the host on top of the platform `Windows`
 * interface and the app's `GateState`. Lookups by label turn an absent window into the error
 * "window '…' not found", while hiding and unpinning skip a missing window and drop failures. The
 * overlay flags are read and written under `GateState`'s mutex. Monitor choice measures the
 * squared distance from a point to each work area and keeps the first smallest.
 */
#include "window/helpers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "shell/app.hpp"
#include "window/states.hpp"

namespace quorvane::window {

namespace {

// Distance along one axis from `v` to the span [start, start + length).
int64_t axis_distance(int64_t start, int64_t length, int64_t v) {
  if (v < start) return start - v;
  // The span's last pixel is start + length - 1, so the first pixel past it is 1 away: start 0,
  // length 100, v 100 gives 1, and v -5 gives 5.
  if (v >= start + length) return v - (start + length) + 1;
  return 0;
}

}  // namespace

std::string window_not_found(std::string_view label) { return "window '" + std::string(label) + "' not found"; }

Result<std::string> window_by_label(shell::AppHandle& app, std::string_view label) {
  if (!app.windows().has_window(label)) return fail(window_not_found(label));
  return std::string(label);
}

bool overlay_active(shell::AppHandle& app) {
  auto& gate = app.states().state<GateState>();
  std::lock_guard lock(gate.mutex);
  return gate.overlay_active;
}

void set_overlay_hidden(shell::AppHandle& app, bool hidden) {
  auto& gate = app.states().state<GateState>();
  std::lock_guard lock(gate.mutex);
  gate.hidden = hidden;
}

int64_t work_area_distance(const platform::Rect& work_area, int32_t x, int32_t y) {
  int64_t dx = axis_distance(work_area.x, work_area.width, x);
  // Example: area (0, 0, 1920, 1080) and point (2000, -10) give dx 81 and dy 10, so 6561 + 100 =
  // 6661.
  int64_t dy = axis_distance(work_area.y, work_area.height, y);
  // Both legs stay below 2^33, so the sum of squares fits in 64 bits.
  return dx * dx + dy * dy;
}

Result<platform::Monitor> nearest_monitor(platform::Windows& windows, std::string_view label, int32_t x, int32_t y) {
  auto monitors = windows.available_monitors();
  if (!monitors) return fail(monitors.error());
  // With no monitors listed, the window's own monitor stands in; an empty answer there becomes "no
  // monitor".
  if (monitors->empty()) {
    auto current = windows.current_monitor(label);
    if (!current) return fail(current.error());
    if (!*current) return fail("no monitor");
    return **current;
  }
  const platform::Monitor* best = nullptr;
  int64_t best_distance = 0;
  for (const auto& monitor : *monitors) {
    int64_t distance = work_area_distance(monitor.work_area, x, y);
    // Strict less-than keeps the earlier monitor on a tie. The list is non-empty here, so `best`
    // is set after the first pass.
    if (best == nullptr || distance < best_distance) {
      best = &monitor;
      best_distance = distance;
    }
  }
  return *best;
}

Result<> exclude_from_capture(platform::Windows& windows, std::string_view label) {
  return windows.set_display_affinity(label, platform::kExcludeFromCapture);
}

uint8_t opacity_alpha(double opacity) {
  // NaN would survive std::clamp; treat it as fully opaque rather than invisible.
  double o = std::isnan(opacity) ? 1.0 : std::clamp(opacity, 0.2, 1.0);
  // 0.5 becomes 127.5, which rounds to 128; 0 is raised to 0.2, which gives 51.
  return static_cast<uint8_t>(std::clamp(std::round(o * 255.0), 0.0, 255.0));
}

Result<> apply_window_opacity(platform::Windows& windows, std::string_view label, double opacity) {
  return windows.set_alpha(label, opacity_alpha(opacity));
}

void hide_window(shell::AppHandle& app, std::string_view label) {
  auto& windows = app.windows();
  if (!windows.has_window(label)) return;
  (void)windows.set_ignore_cursor_events(label, true);
  (void)windows.hide(label);
}

Result<std::string> show_window(shell::AppHandle& app, std::string_view label) {
  auto window = window_by_label(app, label);
  if (!window) return window;
  auto& windows = app.windows();
  // Excluded before it is mapped, so not one frame of it can reach a capture.
  if (auto excluded = exclude_from_capture(windows, label); !excluded) return fail(excluded.error());
  (void)windows.set_ignore_cursor_events(label, false);
  (void)windows.set_always_on_top(label, true);
  if (auto shown = windows.show(label); !shown) return fail(shown.error());
  (void)windows.set_focus(label);
  return window;
}

Result<> center_window(platform::Windows& windows, std::string_view label) {
  auto monitor = windows.current_monitor(label);
  if (!monitor) return fail(monitor.error());
  if (!*monitor) return fail("no monitor");
  auto outer = windows.outer_size(label);
  if (!outer) return fail(outer.error());
  const auto& area = (*monitor)->work_area;
  // A 1920-wide area and an 800-wide window give area.x + 560. A window wider than the area gets a
  // negative offset and starts left of the area.
  int64_t x = area.x + (int64_t{area.width} - int64_t{outer->width}) / 2;
  int64_t y = area.y + (int64_t{area.height} - int64_t{outer->height}) / 2;
  return windows.set_outer_position(label, {saturate(x), saturate(y)});
}

void unpin_gate_windows(shell::AppHandle& app) {
  auto& windows = app.windows();
  for (auto label : {kLoginLabel, kPermissionsLabel})
    if (windows.has_window(label)) (void)windows.set_always_on_top(label, false);
}

}  // namespace quorvane::window
