#pragma once
// A recording platform::Windows for unit tests: every call is logged in order as "op(label,args)",
// failures can be injected per operation and label, and windows and monitors are plain data that a
// test sets up and inspects.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace quorvane::test {

struct FakeWindow {
  bool visible = false;
  bool focused = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool all_workspaces = false;
  bool content_protected = false;
  bool ignore_cursor_events = false;
  // Logical rectangles set by set_input_region; nullopt = the whole window.
  std::optional<std::vector<platform::Rect>> input_region;
  uint32_t affinity = 0;
  uint8_t alpha = 255;
  double scale = 1.0;
  platform::PhysicalPosition position;
  platform::PhysicalSize outer{400, 300};
  platform::PhysicalSize inner{400, 300};
  std::optional<platform::LogicalSize> min_size;
  std::optional<platform::LogicalSize> max_size;
  // Index into FakeWindows::monitors; nullopt = on no monitor.
  std::optional<size_t> monitor = 0;
  int raised = 0;
};

// The pointer as a thread other than the main loop reads it through FakeWindows::pointer_reader: a
// test moves it, or makes its reads fail, while that thread reads.
class FakePointer {
 public:
  void move_to(platform::PhysicalPosition position);
  // Reads fail with `error` from now on; nullopt makes them succeed again.
  void set_error(std::optional<std::string> error);
  int reads() const;
  Result<platform::PhysicalPosition> read();

 private:
  mutable std::mutex mutex_;
  platform::PhysicalPosition position_;
  std::optional<std::string> error_;
  int reads_ = 0;
};

class FakeWindows : public platform::Windows {
 public:
  // Creates the four program windows (login, permissions, island, chat) on one 1920x1080 monitor
  // whose work area is 1920x1040 at (0, 0).
  FakeWindows();

  std::map<std::string, FakeWindow, std::less<>> windows;
  std::vector<platform::Monitor> monitors;
  // When set, available_monitors fails with this text.
  std::optional<std::string> monitors_error;
  platform::PhysicalPosition cursor;
  std::optional<std::string> cursor_error;
  // When set, pointer_reader hands out readers of this pointer; unset, it offers none, as a backend
  // without one does. The main loop's cursor_position reads `cursor` either way.
  std::shared_ptr<FakePointer> pointer;

  // Every call, in order: "show(chat)", "set_alpha(chat,224)", "set_outer_position(chat,20,700)".
  std::vector<std::string> calls;

  // Makes operation `op` ("show", "set_always_on_top", ...) fail for `label` with `text`; an empty
  // label matches every window.
  void fail(std::string op, std::string label, std::string text);
  void clear_failures() { failures_.clear(); }
  void remove(std::string_view label);
  FakeWindow& at(std::string_view label);
  // What takes the mouse now: nothing while click-through, else the input region (nullopt = the
  // whole window).
  std::optional<std::vector<platform::Rect>> input_area(std::string_view label);
  // Calls whose text starts with `prefix` ("show(" or "set_alpha(chat"), in order.
  std::vector<std::string> calls_matching(std::string_view prefix) const;

  bool has_window(std::string_view label) const override;
  Result<> show(std::string_view label) override;
  Result<> hide(std::string_view label) override;
  Result<> set_focus(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) override;
  Result<> raise(std::string_view label) override;
  Result<> set_always_on_top(std::string_view label, bool on) override;
  Result<> set_skip_taskbar(std::string_view label, bool on) override;
  Result<> set_visible_on_all_workspaces(std::string_view label, bool on) override;
  Result<> set_content_protected(std::string_view label, bool on) override;
  Result<> set_display_affinity(std::string_view label, uint32_t affinity) override;
  Result<uint32_t> display_affinity(std::string_view label) override;
  Result<> set_alpha(std::string_view label, uint8_t alpha) override;
  Result<> set_ignore_cursor_events(std::string_view label, bool ignore) override;
  Result<> set_input_region(std::string_view label, std::optional<std::vector<platform::Rect>> region) override;
  Result<> set_drawn_layout(std::string_view label, platform::DrawnLayout layout) override;
  Result<double> scale_factor(std::string_view label) override;
  Result<platform::PhysicalSize> inner_size(std::string_view label) override;
  Result<platform::PhysicalSize> outer_size(std::string_view label) override;
  Result<platform::PhysicalPosition> outer_position(std::string_view label) override;
  Result<> set_outer_position(std::string_view label, platform::PhysicalPosition pos) override;
  Result<> set_size(std::string_view label, platform::LogicalSize size) override;
  Result<> set_min_size(std::string_view label, std::optional<platform::LogicalSize> size) override;
  Result<> set_max_size(std::string_view label, std::optional<platform::LogicalSize> size) override;
  Result<std::optional<platform::Monitor>> current_monitor(std::string_view label) override;
  Result<std::vector<platform::Monitor>> available_monitors() override;
  Result<platform::PhysicalPosition> cursor_position() override;
  std::unique_ptr<platform::PointerReader> pointer_reader() override;

 private:
  // Logs the call, then returns the injected failure or the missing-window error.
  Result<FakeWindow*> enter(std::string_view op, std::string_view label, std::string args = {});

  std::map<std::pair<std::string, std::string>, std::string> failures_;
};

// One monitor with its bounds, work area and scale.
platform::Monitor make_monitor(std::string name, platform::Rect bounds, platform::Rect work_area, double scale = 1.0);

}  // namespace quorvane::test
