/*
 * Registers the window commands in a command table. Each handler reads its arguments through
 * shell::Args, fails with the first argument or window error, and otherwise acts through the app's
 * window layer and answers null or a flag. Chat height and opaque area are clamped or
 * range-checked before any window is touched; the island commands hand their checked values
 * straight to the island tracker.
 */
#include "window/commands.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "window/helpers.hpp"
#include "window/island_tracker.hpp"

namespace quorvane::window {

namespace {

using shell::null_or_error;
using shell::operation_command;

// Rounds the height, clamps it to the chat limits, and resizes only when the result differs from
// the current logical height by half a pixel or more. Example: 700.4 rounds to 700 and clamps to
// 620; with an inner height of 1240 at scale 2 the current height is already 620, so null is
// returned and nothing changes.
Result<Json> set_chat_height(shell::AppHandle& app, const shell::Args& args) {
  auto height = args.number("height");
  if (!height) return fail(height.error());
  auto chat = window_by_label(app, kChatLabel);
  if (!chat) return fail(chat.error());
  double wanted = std::round(*height);
  auto& windows = app.windows();
  auto scale = windows.scale_factor(kChatLabel);
  if (!scale) return fail(scale.error());
  auto inner = windows.inner_size(kChatLabel);
  if (!inner) return fail(inner.error());
  double target = std::clamp(wanted, kChatMinHeight, kChatMaxHeight);
  // std::clamp passes NaN through, so a NaN height is replaced here by the minimum.
  if (std::isnan(target)) target = kChatMinHeight;
  // The inner size divided by the scale factor gives logical units, the same units as target.
  double current_height = inner->height / *scale;
  if (std::abs(current_height - target) < 0.5) return Json(nullptr);
  // Minimum and maximum heights equal the new height: the user can drag only the width.
  if (auto r = windows.set_min_size(kChatLabel, platform::LogicalSize{kChatMinWidth, target}); !r) return fail(r.error());
  if (auto r = windows.set_max_size(kChatLabel, platform::LogicalSize{kChatMaxWidth, target}); !r) return fail(r.error());
  // The width keeps its current logical value, raised to at least the chat minimum.
  double width = std::max(inner->width / *scale, kChatMinWidth);
  return null_or_error(windows.set_size(kChatLabel, {width, target}));
}

// The thumbnails above the chat page's card: seven at most, a few more are tolerated.
constexpr size_t kMaxDrawnPieces = 32;
// Bounds every piece coordinate and the card top.
constexpr double kMaxDrawnCoordinate = 100000;

// The pieces of a drawn area, each rounded inward: the window's shape keeps only what the page paints.
Result<std::vector<platform::DrawnPiece>> drawn_pieces(const shell::Args& args) {
  std::vector<platform::DrawnPiece> pieces;
  const Json& raw = args.raw();
  const auto found = raw.is_object() ? raw.find("pieces") : raw.end();
  // No args object, or a missing or null "pieces", gives an empty list rather than an error.
  if (found == raw.end() || found->is_null()) return pieces;
  // More than 32 pieces, or anything but an array, fails the whole command.
  if (!found->is_array() || found->size() > kMaxDrawnPieces) {
    return fail("the opaque area's pieces are not a short list");
  }
  for (const Json& piece : *found) {
    double v[5];
    const char* keys[] = {"x", "y", "width", "height", "radius"};
    for (size_t i = 0; i < 5; ++i) {
      const auto member = piece.is_object() ? piece.find(keys[i]) : piece.end();
      if (member == piece.end() || !member->is_number()) return fail("an opaque area's piece is not a rectangle");
      v[i] = member->get<double>();
      // Written as a negated comparison so that NaN fails as well as too large a value.
      if (!(std::abs(v[i]) <= kMaxDrawnCoordinate)) return fail("the opaque area is out of range");
    }
    // Rounded inward: x 10.3 with width 20.5 gives x0 11 and x1 floor(30.8) = 30, so a width of
    // 19.
    const double x0 = std::ceil(v[0]), y0 = std::ceil(v[1]);
    const double x1 = std::floor(v[0] + v[2]), y1 = std::floor(v[1] + v[3]);
    // Pieces with no whole pixel left are dropped: x 10.2 with width 0.7 gives x0 11 and x1 10.
    if (x1 <= x0 || y1 <= y0) continue;
    pieces.push_back({{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
                       static_cast<int32_t>(y1 - y0)},
                      static_cast<int32_t>(std::ceil(std::max(v[4], 0.0)))});
  }
  return pieces;
}

// The chat page says where it paints opaque pixels: updates inside its card then cost no repaint of
// the whole window, and without a compositing manager the window is cut to its card and thumbnails.
Result<Json> set_opaque_area(shell::AppHandle& app, const shell::Args& args) {
  // Inset and radius are required; top is optional and defaults to 0.
  auto inset = args.number("inset");
  if (!inset) return fail(inset.error());
  auto radius = args.number("radius");
  if (!radius) return fail(radius.error());
  double top = 0;
  if (args.raw().contains("top")) {
    auto given = args.number("top");
    if (!given) return fail(given.error());
    top = *given;
  }
  // Each bound is a plain comparison, so a NaN in any value also fails.
  const bool in_range = *inset >= 0 && *inset <= 1000 && *radius >= 0 && *radius <= 1000 && top >= 0 &&
                        top <= kMaxDrawnCoordinate;
  if (!in_range) return fail("the opaque area is out of range");
  auto pieces = drawn_pieces(args);
  if (!pieces) return fail(pieces.error());
  // Rounded up: the area only shrinks, so a draw taken as inside is inside.
  const auto card_top = static_cast<int>(std::ceil(top));
  // Inset and radius are rounded up like the top.
  auto done = app.set_opaque_area(kChatLabel, static_cast<int>(std::ceil(*inset)),
                                  static_cast<int>(std::ceil(*radius)), card_top);
  if (!done) return fail(done.error());
  // The drawn layout is set only after the app's opaque area succeeded, and both use the same
  // rounded card top.
  return null_or_error(app.windows().set_drawn_layout(kChatLabel, {card_top, std::move(*pieces)}));
}

Result<Json> set_window_opacity(shell::AppHandle& app, const shell::Args& args) {
  auto opacity = args.number("opacity");
  if (!opacity) return fail(opacity.error());
  auto label = args.optional_text("window");
  if (!label) return fail(label.error());
  // Without a "window" argument the chat window is meant.
  auto window = window_by_label(app, label->value_or(std::string(kChatLabel)));
  if (!window) return fail(window.error());
  return null_or_error(apply_window_opacity(app.windows(), *window, *opacity));
}

Result<Json> refresh_capture_exclusion(shell::AppHandle& app, const shell::Args&) {
  auto& windows = app.windows();
  // Absent windows are skipped; the first failure stops the loop, so later windows are left as
  // they were.
  for (auto label : {kChatLabel, kIslandLabel, kLoginLabel, kPermissionsLabel}) {
    if (!windows.has_window(label)) continue;
    if (auto r = exclude_from_capture(windows, label); !r) return fail(r.error());
  }
  return Json(nullptr);
}

}  // namespace

void register_window_commands(shell::CommandTable& table) {
  table.add("is_overlay_active",
            [](shell::AppHandle& app, const shell::Args&) -> Result<Json> { return Json(overlay_active(app)); });
  table.add("overlay_interactable",
            [](shell::AppHandle& app, const shell::Args&) -> Result<Json> { return Json(is_interactable(app)); });
  table.add("set_chat_height", set_chat_height);
  table.add("set_window_opacity", set_window_opacity);
  table.add("set_opaque_area", set_opaque_area);
  table.add("bring_island_front", operation_command(bring_island_to_front));
  table.add("refresh_capture_exclusion", refresh_capture_exclusion);
  // The island's expanded state follows only the island commands and the cursor tracker; this
  // command checks its argument and changes nothing.
  table.add("set_island_expanded", [](shell::AppHandle&, const shell::Args& args) -> Result<Json> {
    if (auto expanded = args.boolean("expanded"); !expanded) return fail(expanded.error());
    return Json(nullptr);
  });

  table.add("island_report_pill_width", [](shell::AppHandle& app, const shell::Args& args) -> Result<Json> {
    auto width = args.u32("width");
    if (!width) return fail(width.error());
    island_report_pill_width(app, *width);
    return nullptr;
  });
  table.add("island_report_panel_height", [](shell::AppHandle& app, const shell::Args& args) -> Result<Json> {
    auto height = args.u32("height");
    if (!height) return fail(height.error());
    island_report_panel_height(app, *height);
    return nullptr;
  });
  table.add("island_set_locked", [](shell::AppHandle& app, const shell::Args& args) -> Result<Json> {
    auto locked = args.boolean("locked");
    if (!locked) return fail(locked.error());
    island_set_locked(app, *locked);
    return nullptr;
  });
  table.add("island_expand", [](shell::AppHandle& app, const shell::Args&) -> Result<Json> {
    island_expand(app);
    return nullptr;
  });
  table.add("island_collapse", [](shell::AppHandle& app, const shell::Args&) -> Result<Json> {
    island_collapse(app);
    return nullptr;
  });
}

}  // namespace quorvane::window
