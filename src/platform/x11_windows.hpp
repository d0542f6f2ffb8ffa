#pragma once
// platform::Windows on GTK 3 under X11. The shell owns the GtkWindows and hands a look-up by label;
// every call must run on the GTK main loop.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "platform/x11_window_shapes.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _cairo cairo_t;

namespace quorvane::platform {

class X11Windows : public Windows {
 public:
  // `lookup` returns the window of a label, or nullptr when there is none.
  explicit X11Windows(std::function<GtkWindow*(std::string_view)> lookup);

  // The one diagnostic line printed at start-up: X11 has no display affinity.
  static constexpr std::string_view kNoCaptureExclusionLine =
      "Quorvane: this display server cannot hide windows from other programs' screen capture";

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
  Result<> set_input_region(std::string_view label, std::optional<std::vector<Rect>> region) override;
  Result<> set_drawn_card(std::string_view label, DrawnCard card) override;
  Result<> set_drawn_layout(std::string_view label, DrawnLayout layout) override;
  Result<double> scale_factor(std::string_view label) override;
  Result<PhysicalSize> inner_size(std::string_view label) override;
  Result<PhysicalSize> outer_size(std::string_view label) override;
  Result<PhysicalPosition> outer_position(std::string_view label) override;
  Result<> set_outer_position(std::string_view label, PhysicalPosition pos) override;
  Result<> set_size(std::string_view label, LogicalSize size) override;
  Result<> set_min_size(std::string_view label, std::optional<LogicalSize> size) override;
  Result<> set_max_size(std::string_view label, std::optional<LogicalSize> size) override;
  Result<std::optional<Monitor>> current_monitor(std::string_view label) override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<PhysicalPosition> cursor_position() override;
  std::unique_ptr<PointerReader> pointer_reader() override;

 private:
  struct Extra {
    uint32_t affinity = 0;
    bool content_protected = false;
    bool ignore_cursor_events = false;
    std::optional<std::vector<Rect>> input_region;  // logical; nullopt = the whole window
    std::optional<DrawnCard> card;
    DrawnLayout layout;
    std::optional<DrawnLayout> next_layout;  // reported, taken with a frame that draws it
    unsigned int layout_timer = 0;
    bool shape_watched = false;  // the window's size changes reach update_shape
    bool workspaces_watched = false;  // its unmaps keep it on every workspace while asked to
    std::optional<GrowthHold> growth;  // while no compositing manager runs, for a window cut to its card
    unsigned int growth_timer = 0;
    // The bounding shape last set on the window's X window; nullopt is the whole window.
    bool shape_applied = false;
    // Whether the last frame that showed the card's probes had the card painted there.
    bool painted = false;
    // The box of the island's drawing in the last frame that told it (none: transparent).
    std::optional<Rect> drawn_box;
    bool drawn_known = false;
    // The island's shape for the frame just drawn, set once that frame is on the window.
    std::optional<std::vector<Rect>> after_paint;
    bool after_paint_watched = false;
    std::optional<std::vector<Rect>> shape_rows;
    std::optional<LogicalSize> min_size;
    std::optional<LogicalSize> max_size;
    // A resize of a mapped window asked for and not yet seen in the window's size.
    struct PendingSize {
      int width = 0;
      int height = 0;
      std::chrono::steady_clock::time_point until;
    };
    std::optional<PendingSize> pending_size;
    // Where the window was asked to go while unmapped (logical), until it is next shown there.
    struct Place {
      int x = 0;
      int y = 0;
    };
    std::optional<Place> asked_place;
    bool place_watched = false;
  };
  Result<GtkWindow*> find(std::string_view label) const;
  Extra& extra(std::string_view label);
  // The window's X bounding shape: what its page paints while no compositing manager runs, whole
  // while one does. Defined in x11_window_shapes.cpp.
  void update_shape(std::string_view label);
  void update_all_shapes();
  void watch_shape(std::string_view label, GtkWindow* window);
  // A draw of the window is done, and not yet on screen: the shape may take the window's new size.
  void shape_drawn(std::string_view label, GtkWidget* widget, cairo_t* cr);
  void release_growth(std::string_view label);
  // Sets the island's pending shape after each paint, once the frame is on the window.
  void watch_after_paint(std::string_view label, GtkWidget* widget);
  void take_next_layout(Extra& e);
  // Sets the shape unless the X window has it already; returns whether it changed.
  bool apply_shape(std::string_view label, GtkWidget* widget, std::optional<std::vector<Rect>> rows);
  // Moves the window; one that is unmapped is checked again once it is shown (see check_place).
  void move(std::string_view label, GtkWindow* window, int x, int y);
  void check_place(std::string_view label, GtkWidget* widget);
  bool compositor_watched_ = false;

  std::function<GtkWindow*(std::string_view)> lookup_;
  std::map<std::string, Extra, std::less<>> extras_;
};

}  // namespace quorvane::platform
