#pragma once
// The OS interface the host logic calls. Logic in window/, hotkeys/, capture/ and audio/ includes only
// this header (and its siblings in this folder); the X11/GTK/PulseAudio code lives beside it and the
// recording fake in tests/. Windows are addressed by label; positions and sizes marked physical are in
// device pixels, logical ones are divided by the window's scale factor.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quorvane::platform {

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  std::string name;
  Rect bounds;      // physical
  Rect work_area;   // physical, less panels and docks
  double scale_factor = 1.0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// What the shell reports about a window besides page traffic. Only moves carry data the host uses.
struct WindowEvent {
  enum class Kind { Moved, Resized, Focused, CloseRequested, Other };
  Kind kind = Kind::Other;
  PhysicalPosition position;  // new outer position, physical, for Moved
};

// The part of a window its page paints: a rounded rectangle inset from the window's edges, logical
// pixels.
struct DrawnCard {
  int32_t inset = 0;
  int32_t radius = 0;
  bool operator==(const DrawnCard&) const = default;
};

// Something a page paints apart from its card (a thumbnail above it): a rectangle with rounded
// corners, logical pixels from the top-left corner of the window's content.
struct DrawnPiece {
  Rect box;
  int32_t radius = 0;
  bool operator==(const DrawnPiece&) const = default;
};

// Where the page's drawing lies now: the card's top edge `card_top` from the window's top (its inset
// when that is more), and the pieces beside the card.
struct DrawnLayout {
  int32_t card_top = 0;
  std::vector<DrawnPiece> pieces;
  bool operator==(const DrawnLayout&) const = default;
};

// Display affinity value that keeps a window out of screen captures.
inline constexpr uint32_t kExcludeFromCapture = 0x11;

// Reads the pointer position off the main loop, through a connection to the display of its own. One
// reader serves one thread: it is created on the main loop and then used by that thread alone.
class PointerReader {
 public:
  virtual ~PointerReader() = default;
  // Pointer position on the screen, physical pixels.
  virtual Result<PhysicalPosition> position() = 0;
  // No read is coming for a while: stop watching the pointer, so that nothing piles up or costs
  // anything meanwhile. The next read starts afresh. Cheap when already suspended.
  virtual void suspend() {}
};

// Window operations. Every method but has_window fails with the backend's own text when the window
// does not exist or the operation is refused; callers that must report "window '{}' not found" check
// has_window first.
class Windows {
 public:
  virtual ~Windows() = default;

  virtual bool has_window(std::string_view label) const = 0;

  virtual Result<> show(std::string_view label) = 0;
  virtual Result<> hide(std::string_view label) = 0;
  virtual Result<> set_focus(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;
  // Topmost z-order among the always-on-top windows, without moving or resizing.
  virtual Result<> raise(std::string_view label) = 0;

  virtual Result<> set_always_on_top(std::string_view label, bool on) = 0;
  virtual Result<> set_skip_taskbar(std::string_view label, bool on) = 0;
  virtual Result<> set_visible_on_all_workspaces(std::string_view label, bool on) = 0;
  // The shell-level content-protection property.
  virtual Result<> set_content_protected(std::string_view label, bool on) = 0;
  // The direct affinity call on the native window.
  virtual Result<> set_display_affinity(std::string_view label, uint32_t affinity) = 0;
  virtual Result<uint32_t> display_affinity(std::string_view label) = 0;
  // Whole-window alpha, 0..255.
  virtual Result<> set_alpha(std::string_view label, uint8_t alpha) = 0;
  // Click-through: true lets mouse input pass to the windows below.
  virtual Result<> set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
  // The part of the window that takes the mouse while it is not click-through: rectangles in logical
  // pixels from the top-left corner of the window's content; nullopt (the default) is the whole
  // window and an empty list is none of it. The area is kept: click-through empties the input area
  // whatever it holds, and turning click-through off brings this area back.
  virtual Result<> set_input_region(std::string_view label, std::optional<std::vector<Rect>> region) = 0;

  // Where the desktop cannot show transparent pixels (X11 without a compositing manager shows them
  // black), the window is cut to what its page paints: its card, or, for a window with an input
  // region, that region's rectangles with the card's corner radius. Backends that show transparency
  // need nothing here.
  virtual Result<> set_drawn_card(std::string_view /*label*/, DrawnCard /*card*/) { return {}; }
  // The page's drawing has moved within the window: the shape above follows it.
  virtual Result<> set_drawn_layout(std::string_view /*label*/, DrawnLayout /*layout*/) { return {}; }

  virtual Result<double> scale_factor(std::string_view label) = 0;
  virtual Result<PhysicalSize> inner_size(std::string_view label) = 0;
  virtual Result<PhysicalSize> outer_size(std::string_view label) = 0;
  virtual Result<PhysicalPosition> outer_position(std::string_view label) = 0;
  virtual Result<> set_outer_position(std::string_view label, PhysicalPosition pos) = 0;
  virtual Result<> set_size(std::string_view label, LogicalSize size) = 0;
  virtual Result<> set_min_size(std::string_view label, std::optional<LogicalSize> size) = 0;
  virtual Result<> set_max_size(std::string_view label, std::optional<LogicalSize> size) = 0;

  // Monitor the window is on; nullopt when it is on none.
  virtual Result<std::optional<Monitor>> current_monitor(std::string_view label) = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  // Pointer position on the screen, physical pixels.
  virtual Result<PhysicalPosition> cursor_position() = 0;
  // A reader of the same pointer for another thread; nullptr where the backend has none, and that
  // thread then asks the main loop to read cursor_position instead.
  virtual std::unique_ptr<PointerReader> pointer_reader() { return nullptr; }
};

}  // namespace quorvane::platform
