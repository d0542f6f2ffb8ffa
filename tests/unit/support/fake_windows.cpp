/*
 * Implements the recording window backend. Nearly every labelled operation goes through enter,
 * which logs the call text, applies an injected failure or the missing-window error, and otherwise
 * hands back the FakeWindow that the operation then reads or updates. available_monitors and
 * cursor_position take no label: they log directly and fail only through their own error fields.
 * pointer_reader gives a reader that shares a FakePointer, whose methods lock a mutex so another
 * thread can read while the test moves it or makes reads fail.
 */
#include "fake_windows.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvane::test {

namespace {

std::string flag(bool on) { return on ? "true" : "false"; }

// Shortest text of a double: 520, 300.5.
std::string num(double v) {
  char buf[32];
  // %g keeps six significant digits, so 520 prints "520", 300.5 "300.5" and 1234567 "1.23457e+06".
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string hex(uint32_t v) {
  char buf[16];
  // %#x adds the 0x prefix except for zero: 17 gives "0x11", 0 gives "0".
  std::snprintf(buf, sizeof buf, "%#x", v);
  return buf;
}

std::string pair(double a, double b) { return num(a) + "," + num(b); }

std::string size_text(const std::optional<platform::LogicalSize>& size) {
  return size ? pair(size->width, size->height) : "none";
}

// "whole", "empty" or the rectangles as "x,y,w,h;x,y,w,h".
std::string region_text(const std::optional<std::vector<platform::Rect>>& region) {
  if (!region) return "whole";
  if (region->empty()) return "empty";
  std::string out;
  for (const auto& r : *region) {
    if (!out.empty()) out += ";";
    out += std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height);
  }
  return out;
}

}  // namespace

platform::Monitor make_monitor(std::string name, platform::Rect bounds, platform::Rect work_area, double scale) {
  // Only the name, bounds, work area and scale come from the caller; the last field is always
  // false here.
  return platform::Monitor{std::move(name), bounds, work_area, scale, false};
}

FakeWindows::FakeWindows() {
  // All four windows start as default FakeWindow values, which put them on monitor index 0, this
  // one.
  monitors.push_back(make_monitor("fake-0", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}));
  for (const char* label : {"login", "permissions", "island", "chat"}) windows[label] = FakeWindow{};
}

void FakeWindows::fail(std::string op, std::string label, std::string text) {
  // A second call for the same op and label replaces the earlier text; clear_failures removes them
  // all.
  failures_[{std::move(op), std::move(label)}] = std::move(text);
}

void FakeWindows::remove(std::string_view label) {
  // Does nothing when no window has that label.
  if (auto it = windows.find(label); it != windows.end()) windows.erase(it);
}

// Unlike enter, this is not logged and aborts on an unknown label instead of returning an error.
FakeWindow& FakeWindows::at(std::string_view label) {
  auto it = windows.find(label);
  if (it == windows.end()) {
    std::fprintf(stderr, "FakeWindows: no window labelled %.*s\n", static_cast<int>(label.size()), label.data());
    std::abort();
  }
  return it->second;
}

std::vector<std::string> FakeWindows::calls_matching(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const auto& call : calls)
    if (call.starts_with(prefix)) out.push_back(call);
  return out;
}

Result<FakeWindow*> FakeWindows::enter(std::string_view op, std::string_view label, std::string args) {
  // For enter("set_alpha", "chat", "224") the logged text is "set_alpha(chat,224)"; with empty
  // args it is just "show(chat)".
  std::string call = std::string(op) + "(" + std::string(label);
  if (!args.empty()) call += "," + args;
  // Logged before the failure checks, so calls also lists failed operations.
  calls.push_back(call + ")");
  // The failure set for this exact label is found first; only when there is none does the
  // empty-label entry, which matches every window, apply.
  for (const auto& key : {std::pair{std::string(op), std::string(label)}, std::pair{std::string(op), std::string()}})
    if (auto it = failures_.find(key); it != failures_.end()) return quorvane::fail(it->second);
  auto it = windows.find(label);
  if (it == windows.end()) return quorvane::fail("no window labelled " + std::string(label));
  // Map nodes keep their addresses, so the pointer stays valid while the caller updates the window
  // and while set_focus walks the map.
  return &it->second;
}

bool FakeWindows::has_window(std::string_view label) const { return windows.contains(label); }

Result<> FakeWindows::show(std::string_view label) {
  auto w = enter("show", label);
  if (!w) return quorvane::fail(w.error());
  (*w)->visible = true;
  return {};
}

Result<> FakeWindows::hide(std::string_view label) {
  auto w = enter("hide", label);
  if (!w) return quorvane::fail(w.error());
  (*w)->visible = false;
  (*w)->focused = false;
  return {};
}

Result<> FakeWindows::set_focus(std::string_view label) {
  auto w = enter("set_focus", label);
  if (!w) return quorvane::fail(w.error());
  // Every other window loses focus first, so after set_focus only this window is focused.
  for (auto& [_, other] : windows) other.focused = false;
  (*w)->focused = true;
  return {};
}

Result<bool> FakeWindows::is_visible(std::string_view label) {
  auto w = enter("is_visible", label);
  if (!w) return quorvane::fail(w.error());
  return (*w)->visible;
}

Result<> FakeWindows::raise(std::string_view label) {
  auto w = enter("raise", label);
  if (!w) return quorvane::fail(w.error());
  ++(*w)->raised;
  return {};
}

Result<> FakeWindows::set_always_on_top(std::string_view label, bool on) {
  auto w = enter("set_always_on_top", label, flag(on));
  if (!w) return quorvane::fail(w.error());
  (*w)->always_on_top = on;
  return {};
}

Result<> FakeWindows::set_skip_taskbar(std::string_view label, bool on) {
  auto w = enter("set_skip_taskbar", label, flag(on));
  if (!w) return quorvane::fail(w.error());
  (*w)->skip_taskbar = on;
  return {};
}

Result<> FakeWindows::set_visible_on_all_workspaces(std::string_view label, bool on) {
  auto w = enter("set_visible_on_all_workspaces", label, flag(on));
  if (!w) return quorvane::fail(w.error());
  (*w)->all_workspaces = on;
  return {};
}

Result<> FakeWindows::set_content_protected(std::string_view label, bool on) {
  auto w = enter("set_content_protected", label, flag(on));
  if (!w) return quorvane::fail(w.error());
  (*w)->content_protected = on;
  return {};
}

Result<> FakeWindows::set_display_affinity(std::string_view label, uint32_t affinity) {
  // Logged in hex, so an affinity of 17 appears as "set_display_affinity(chat,0x11)".
  auto w = enter("set_display_affinity", label, hex(affinity));
  if (!w) return quorvane::fail(w.error());
  (*w)->affinity = affinity;
  return {};
}

Result<uint32_t> FakeWindows::display_affinity(std::string_view label) {
  auto w = enter("display_affinity", label);
  if (!w) return quorvane::fail(w.error());
  return (*w)->affinity;
}

Result<> FakeWindows::set_alpha(std::string_view label, uint8_t alpha) {
  // std::to_string promotes the uint8_t to an integer, so 224 is logged as "224" and not as a
  // character.
  auto w = enter("set_alpha", label, std::to_string(alpha));
  if (!w) return quorvane::fail(w.error());
  (*w)->alpha = alpha;
  return {};
}

Result<> FakeWindows::set_ignore_cursor_events(std::string_view label, bool ignore) {
  auto w = enter("set_ignore_cursor_events", label, flag(ignore));
  if (!w) return quorvane::fail(w.error());
  (*w)->ignore_cursor_events = ignore;
  return {};
}

Result<> FakeWindows::set_input_region(std::string_view label,
                                       std::optional<std::vector<platform::Rect>> region) {
  auto w = enter("set_input_region", label, region_text(region));
  if (!w) return quorvane::fail(w.error());
  (*w)->input_region = std::move(region);
  return {};
}

Result<> FakeWindows::set_drawn_layout(std::string_view label, platform::DrawnLayout layout) {
  // The text is card_top followed by ";x,y,w,h,radius" for each piece; nothing is stored, so tests
  // see the layout only through calls.
  std::string text = std::to_string(layout.card_top);
  for (const auto& p : layout.pieces) {
    text += ";" + std::to_string(p.box.x) + "," + std::to_string(p.box.y) + "," + std::to_string(p.box.width) + "," +
            std::to_string(p.box.height) + "," + std::to_string(p.radius);
  }
  auto w = enter("set_drawn_layout", label, text);
  if (!w) return quorvane::fail(w.error());
  return {};
}

std::optional<std::vector<platform::Rect>> FakeWindows::input_area(std::string_view label) {
  const FakeWindow& w = at(label);
  // Click-through returns an empty list (nothing takes the mouse), which differs from nullopt (the
  // whole window).
  if (w.ignore_cursor_events) return std::vector<platform::Rect>{};
  return w.input_region;
}

Result<double> FakeWindows::scale_factor(std::string_view label) {
  auto w = enter("scale_factor", label);
  if (!w) return quorvane::fail(w.error());
  return (*w)->scale;
}

Result<platform::PhysicalSize> FakeWindows::inner_size(std::string_view label) {
  auto w = enter("inner_size", label);
  if (!w) return quorvane::fail(w.error());
  return (*w)->inner;
}

Result<platform::PhysicalSize> FakeWindows::outer_size(std::string_view label) {
  auto w = enter("outer_size", label);
  if (!w) return quorvane::fail(w.error());
  return (*w)->outer;
}

Result<platform::PhysicalPosition> FakeWindows::outer_position(std::string_view label) {
  auto w = enter("outer_position", label);
  if (!w) return quorvane::fail(w.error());
  return (*w)->position;
}

Result<> FakeWindows::set_outer_position(std::string_view label, platform::PhysicalPosition pos) {
  auto w = enter("set_outer_position", label, pair(pos.x, pos.y));
  if (!w) return quorvane::fail(w.error());
  (*w)->position = pos;
  return {};
}

Result<> FakeWindows::set_size(std::string_view label, platform::LogicalSize size) {
  auto w = enter("set_size", label, pair(size.width, size.height));
  if (!w) return quorvane::fail(w.error());
  // Frames are not modelled: outer and inner sizes are the same.
  platform::PhysicalSize physical{static_cast<uint32_t>(size.width * (*w)->scale + 0.5),
                                  static_cast<uint32_t>(size.height * (*w)->scale + 0.5)};
  (*w)->inner = physical;
  (*w)->outer = physical;
  return {};
}

Result<> FakeWindows::set_min_size(std::string_view label, std::optional<platform::LogicalSize> size) {
  auto w = enter("set_min_size", label, size_text(size));
  if (!w) return quorvane::fail(w.error());
  (*w)->min_size = size;
  return {};
}

Result<> FakeWindows::set_max_size(std::string_view label, std::optional<platform::LogicalSize> size) {
  auto w = enter("set_max_size", label, size_text(size));
  if (!w) return quorvane::fail(w.error());
  (*w)->max_size = size;
  return {};
}

Result<std::optional<platform::Monitor>> FakeWindows::current_monitor(std::string_view label) {
  auto w = enter("current_monitor", label);
  if (!w) return quorvane::fail(w.error());
  // A missing index, or one past the end of monitors, gives an empty optional and not an error.
  if (!(*w)->monitor || *(*w)->monitor >= monitors.size()) return std::optional<platform::Monitor>{};
  return std::optional<platform::Monitor>{monitors[*(*w)->monitor]};
}

Result<std::vector<platform::Monitor>> FakeWindows::available_monitors() {
  calls.push_back("available_monitors()");
  // Failures set with fail() do not reach this call; only monitors_error makes it fail.
  if (monitors_error) return quorvane::fail(*monitors_error);
  return monitors;
}

Result<platform::PhysicalPosition> FakeWindows::cursor_position() {
  calls.push_back("cursor_position()");
  if (cursor_error) return quorvane::fail(*cursor_error);
  return cursor;
}

namespace {

class FakePointerReader : public platform::PointerReader {
 public:
  // Shares ownership of the pointer, so the reader keeps working even if the test later resets
  // FakeWindows::pointer.
  explicit FakePointerReader(std::shared_ptr<FakePointer> pointer) : pointer_(std::move(pointer)) {}
  Result<platform::PhysicalPosition> position() override { return pointer_->read(); }

 private:
  std::shared_ptr<FakePointer> pointer_;
};

}  // namespace

std::unique_ptr<platform::PointerReader> FakeWindows::pointer_reader() {
  // Each call makes a new reader over the same pointer; the call is not added to calls.
  if (!pointer) return nullptr;
  return std::make_unique<FakePointerReader>(pointer);
}

void FakePointer::move_to(platform::PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  position_ = position;
}

void FakePointer::set_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

int FakePointer::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

Result<platform::PhysicalPosition> FakePointer::read() {
  std::lock_guard lock(mutex_);
  // Counted before the error check, so failed reads also raise reads().
  ++reads_;
  if (error_) return quorvane::fail(*error_);
  return position_;
}

}  // namespace quorvane::test
