#include "platform/x11_windows.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "platform/native_window.hpp"
#include "platform/pointer_query_pacer.hpp"
#include "platform/x11_error_trap.hpp"

namespace quorvane::platform {

namespace {

int32_t to_physical(int logical, int scale) {
  return static_cast<int32_t>(std::clamp<int64_t>(int64_t{logical} * scale, INT32_MIN, INT32_MAX));
}

Rect to_physical(const GdkRectangle& r, int scale) {
  return {to_physical(r.x, scale), to_physical(r.y, scale), to_physical(r.width, scale), to_physical(r.height, scale)};
}

// Physical pixels to GDK's application pixels, rounding toward negative infinity so that a position
// never lands right of or below the one asked for.
int to_logical(int32_t physical, int scale) {
  return static_cast<int>(std::floor(static_cast<double>(physical) / scale));
}

Monitor describe(GdkMonitor* monitor, int index) {
  int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle geometry, workarea;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &workarea);
  const char* model = gdk_monitor_get_model(monitor);
  return Monitor{model != nullptr ? std::string(model) : "monitor-" + std::to_string(index), to_physical(geometry, scale),
                 to_physical(workarea, scale), static_cast<double>(scale), gdk_monitor_is_primary(monitor) != FALSE};
}

// How long a resize of a mapped window may wait for the X server's confirmation before the window's
// own size counts again.
constexpr std::chrono::milliseconds kResizeConfirmation{1000};

// A warp by another program moves the pointer without a raw motion event; the pointer is asked for
// again after this long without one. A warp that lands on the island and is never followed by a
// real move shows its hover half a second late at worst, and a still pointer costs two round trips
// a second instead of sixty.
constexpr std::chrono::milliseconds kPointerStaleAfter{500};

// The pointer read through a connection of the reader's own, opened on the thread that reads, so that
// the toolkit's connection and its main loop are never touched from there. A connection that cannot
// be opened, or breaks, is not tried again: the reader then fails every read.
//
// Where the server has XInput 2, the reader watches raw motion on the root window (delivered
// whatever window the pointer is over, grabs included from 2.1 on) and asks for the pointer only
// after one arrived, so a still pointer costs no round trip. Without it, every read asks.
class X11PointerReader : public PointerReader {
 public:
  explicit X11PointerReader(std::string display_name) : display_name_(std::move(display_name)) {}
  ~X11PointerReader() override {
    if (display_ != nullptr) close_trapped(display_);
  }

  Result<PhysicalPosition> position() override {
    if (display_ == nullptr) {
      if (given_up_) return fail("no connection to the display for the pointer");
      display_ = open_trapped(display_name_);
      if (display_ == nullptr) {
        given_up_ = true;
        return fail("cannot open the display " + display_name_ + " for the pointer");
      }
      xi_opcode_ = raw_motion_opcode(display_);
    }
    if (xi_opcode_ && !watching_) {
      watching_ = watch_raw_motion(true);
      if (!watching_) xi_opcode_.reset();
      pacer_.forget();
    }
    if (watching_) {
      drain_motion();
      if (connection_lost(display_)) return lose_connection();
      if (!pacer_.due(PointerQueryPacer::Clock::now())) return last_;
    }
    const auto asked = PointerQueryPacer::Clock::now();
    Window root_return = 0, child_return = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    const bool same_screen = XQueryPointer(display_, DefaultRootWindow(display_), &root_return, &child_return,
                                           &root_x, &root_y, &win_x, &win_y, &mask);
    if (connection_lost(display_)) return lose_connection();
    if (std::string error = take_error(display_); !error.empty()) return fail(error);
    if (!same_screen) return fail("the pointer is on another screen");
    last_ = PhysicalPosition{root_x, root_y};
    pacer_.answered(asked);
    return last_;
  }

  // Raw motion keeps coming while nobody reads, and would pile up in the server for this connection.
  void suspend() override {
    if (!watching_) return;
    watching_ = false;
    if (!watch_raw_motion(false)) xi_opcode_.reset();
    pacer_.forget();
  }

 private:
  // The XInput major opcode when the server speaks XInput 2, which raw motion needs.
  static std::optional<int> raw_motion_opcode(Display* d) {
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
    // 2.2 is the newest version this reader knows; from 2.1 on raw events also arrive during grabs.
    int major = 2, minor = 2;
    const Status status = XIQueryVersion(d, &major, &minor);
    if (!take_error(d).empty() || status != Success || major < 2) return std::nullopt;
    return opcode;
  }

  // Selects (or drops) raw motion on the root window for every master pointer; false when the
  // server refused.
  bool watch_raw_motion(bool on) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, on ? static_cast<int>(sizeof bits) : 0, bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    XSync(display_, False);
    return take_error(display_).empty() && !connection_lost(display_);
  }

  // Takes what has already arrived, without waiting and without asking the server anything.
  void drain_motion() {
    while (XEventsQueued(display_, QueuedAfterReading) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == GenericEvent && event.xcookie.extension == *xi_opcode_) pacer_.moved();
    }
  }

  Result<PhysicalPosition> lose_connection() {
    close_trapped(display_);
    display_ = nullptr;
    given_up_ = true;
    watching_ = false;
    return fail("lost the connection to the display");
  }

  std::string display_name_;
  Display* display_ = nullptr;
  bool given_up_ = false;
  std::optional<int> xi_opcode_;
  bool watching_ = false;
  PointerQueryPacer pacer_{kPointerStaleAfter};
  PhysicalPosition last_{};
};

int monitor_index(GdkDisplay* display, GdkMonitor* monitor) {
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  return 0;
}

}  // namespace

X11Windows::X11Windows(std::function<GtkWindow*(std::string_view)> lookup) : lookup_(std::move(lookup)) {}

Result<GtkWindow*> X11Windows::find(std::string_view label) const {
  GtkWindow* window = lookup_ ? lookup_(label) : nullptr;
  if (window == nullptr) return fail("no window labelled " + std::string(label));
  return window;
}

X11Windows::Extra& X11Windows::extra(std::string_view label) {
  auto it = extras_.find(label);
  if (it == extras_.end()) it = extras_.emplace(std::string(label), Extra{}).first;
  return it->second;
}

bool X11Windows::has_window(std::string_view label) const { return lookup_ && lookup_(label) != nullptr; }

Result<> X11Windows::show(std::string_view label) {
  auto window = find(label);
  if (!window) return fail(window.error());
  gtk_widget_show(GTK_WIDGET(*window));
  return {};
}

Result<> X11Windows::hide(std::string_view label) {
  auto window = find(label);
  if (!window) return fail(window.error());
  GtkWidget* widget = GTK_WIDGET(*window);
  const bool was_mapped = gtk_widget_get_mapped(widget);
  int x = 0, y = 0;
  if (was_mapped) gtk_window_get_position(*window, &x, &y);
  gtk_widget_hide(widget);
  // GTK forgets the place of an unmapped window and the window manager would place it anew at the
  // next show; asking for the same place again keeps it where it was.
  if (was_mapped) move(label, *window, x, y);
  return {};
}

namespace {

struct PlaceWatch {
  X11Windows* windows;
  std::string label;
};

}  // namespace

void X11Windows::move(std::string_view label, GtkWindow* window, int x, int y) {
  gtk_window_move(window, x, y);
  Extra& e = extra(label);
  if (gtk_widget_get_mapped(GTK_WIDGET(window))) {
    e.asked_place.reset();
    return;
  }
  e.asked_place = Extra::Place{x, y};
  if (e.place_watched) return;
  e.place_watched = true;
  const auto check = +[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
    auto* w = static_cast<PlaceWatch*>(data);
    w->windows->check_place(w->label, widget);
    return FALSE;
  };
  // Ahead of GTK's own handlers: its configure-event handler ends the emission.
  auto* watch = new PlaceWatch{this, std::string(label)};
  g_signal_connect_data(window, "map-event", G_CALLBACK(check), watch,
                        [](gpointer data, GClosure*) { delete static_cast<PlaceWatch*>(data); }, GConnectFlags{});
  g_signal_connect(window, "configure-event", G_CALLBACK(check), watch);
}

// Some window managers (i3) frame a new window with their own title bar and border, place the frame
// where the window asked to go, and then take the frame away for a window without decorations while
// keeping the window where it was: it lands below and right of its place. A move of the shown window
// puts it where it asked to be; a window that lands where it asked is left alone.
void X11Windows::check_place(std::string_view label, GtkWidget* widget) {
  Extra& e = extra(label);
  if (!e.asked_place || !gtk_widget_get_mapped(widget) || !window_viewable(widget)) return;
  const Extra::Place asked = *std::exchange(e.asked_place, std::nullopt);
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  if (x != asked.x || y != asked.y) gtk_window_move(GTK_WINDOW(widget), asked.x, asked.y);
}

Result<> X11Windows::set_focus(std::string_view label) {
  auto window = find(label);
  if (!window) return fail(window.error());
  gtk_window_present(*window);
  return {};
}

Result<bool> X11Windows::is_visible(std::string_view label) {
  auto window = find(label);
  if (!window) return fail(window.error());
  return gtk_widget_get_visible(GTK_WIDGET(*window)) != FALSE;
}

Result<> X11Windows::raise(std::string_view label) {
  auto window = find(label);
  if (!window) return fail(window.error());
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(*window));
  if (gdk_window == nullptr) return fail("window " + std::string(label) + " has no native window yet");
  gdk_window_raise(gdk_window);
  return {};
}

Result<> X11Windows::set_always_on_top(std::string_view label, bool on) {
  auto window = find(label);
  if (!window) return fail(window.error());
  gtk_window_set_keep_above(*window, on);
  return {};
}

Result<> X11Windows::set_skip_taskbar(std::string_view label, bool on) {
  auto window = find(label);
  if (!window) return fail(window.error());
  gtk_window_set_skip_taskbar_hint(*window, on);
  gtk_window_set_skip_pager_hint(*window, on);
  return {};
}

namespace {

constexpr const char* kAllWorkspacesKey = "quorvane-all-workspaces";

// A window manager drops a withdrawn window's _NET_WM_DESKTOP, and GDK counts a window as sticky only
// while the manager also reports _NET_WM_STATE_STICKY (openbox never does), so GTK records "not
// sticky" when it unmaps the window and maps it next time on the current workspace alone. Sticking
// it again once it is unmapped makes GTK write _NET_WM_DESKTOP 0xFFFFFFFF (and the sticky state)
// before the next map, whichever call shows the window. It can go once the toolkit keeps the
// stickiness it was asked for across unmaps.
void on_unmap_keep_all_workspaces(GtkWidget* widget, gpointer) {
  if (g_object_get_data(G_OBJECT(widget), kAllWorkspacesKey) != nullptr) gtk_window_stick(GTK_WINDOW(widget));
}

}  // namespace

Result<> X11Windows::set_visible_on_all_workspaces(std::string_view label, bool on) {
  auto window = find(label);
  if (!window) return fail(window.error());
  GObject* object = G_OBJECT(*window);
  auto& e = extra(label);
  if (!e.workspaces_watched) {
    g_signal_connect_after(object, "unmap", G_CALLBACK(on_unmap_keep_all_workspaces), nullptr);
    e.workspaces_watched = true;
  }
  g_object_set_data(object, kAllWorkspacesKey, on ? GINT_TO_POINTER(1) : nullptr);
  if (on)
    gtk_window_stick(*window);
  else
    gtk_window_unstick(*window);
  return {};
}

// X11 has nothing like a display affinity: any client may read any window's pixels. The value is
// recorded so the program's own screen capture can leave these windows out; the shell prints the
// start-up line that says so. A backend with real capture exclusion would apply it here.
Result<> X11Windows::set_content_protected(std::string_view label, bool on) {
  if (auto window = find(label); !window) return fail(window.error());
  extra(label).content_protected = on;
  return {};
}

Result<> X11Windows::set_display_affinity(std::string_view label, uint32_t affinity) {
  if (auto window = find(label); !window) return fail(window.error());
  extra(label).affinity = affinity;
  return {};
}

Result<uint32_t> X11Windows::display_affinity(std::string_view label) {
  if (auto window = find(label); !window) return fail(window.error());
  return extra(label).affinity;
}

namespace {

constexpr const char* kAlphaKey = "quorvane-alpha";

// The overlay windows use an RGBA visual, for which gtk_widget_set_opacity paints the alpha itself
// instead of telling the compositor; set _NET_WM_WINDOW_OPACITY directly so the window manager's
// compositor applies it to the whole window, also when the window is realized later.
void apply_alpha(GtkWidget* widget) {
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window == nullptr) return;
  auto alpha = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(widget), kAlphaKey));
  if (alpha == 0) return;  // never set
  gdk_window_set_opacity(gdk_window, (alpha - 1) / 255.0);
}

void on_realize(GtkWidget* widget, gpointer) { apply_alpha(widget); }

}  // namespace

Result<> X11Windows::set_alpha(std::string_view label, uint8_t alpha) {
  auto window = find(label);
  if (!window) return fail(window.error());
  GtkWidget* widget = GTK_WIDGET(*window);
  // Stored off by one so that 0 can mean "never set".
  if (g_object_get_data(G_OBJECT(widget), kAlphaKey) == nullptr)
    g_signal_connect(widget, "realize", G_CALLBACK(on_realize), nullptr);
  g_object_set_data(G_OBJECT(widget), kAlphaKey, GUINT_TO_POINTER(alpha + 1u));
  apply_alpha(widget);
  return {};
}

namespace {

// An empty input shape lets every pointer event fall through to the windows below, and a shape of a
// few rectangles lets it through everywhere else. GTK keeps the shape on the widget, applies it to the
// toplevel's X window through the SHAPE extension's input kind, scales it by the window's scale, and
// applies it again whenever the window is realized.
void apply_input_shape(GtkWidget* widget, bool ignore, const std::optional<std::vector<Rect>>& region) {
  if (!ignore && !region) {
    gtk_widget_input_shape_combine_region(widget, nullptr);
    return;
  }
  cairo_region_t* shape = cairo_region_create();
  if (!ignore) {
    for (const Rect& r : *region) {
      if (r.width <= 0 || r.height <= 0) continue;
      const cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
      cairo_region_union_rectangle(shape, &rect);
    }
  }
  gtk_widget_input_shape_combine_region(widget, shape);
  cairo_region_destroy(shape);
}

}  // namespace

Result<> X11Windows::set_ignore_cursor_events(std::string_view label, bool ignore) {
  auto window = find(label);
  if (!window) return fail(window.error());
  auto& e = extra(label);
  e.ignore_cursor_events = ignore;
  apply_input_shape(GTK_WIDGET(*window), e.ignore_cursor_events, e.input_region);
  return {};
}

Result<> X11Windows::set_input_region(std::string_view label, std::optional<std::vector<Rect>> region) {
  auto window = find(label);
  if (!window) return fail(window.error());
  auto& e = extra(label);
  // The page reports its sizes often; an unchanged area costs no trip to the X server.
  if (e.input_region == region) return {};
  e.input_region = std::move(region);
  // While click-through the shape stays empty; the new area waits for click-through to end.
  if (!e.ignore_cursor_events) apply_input_shape(GTK_WIDGET(*window), false, e.input_region);
  // What takes the mouse is what the page paints, click-through or not.
  if (e.card) update_shape(label);
  return {};
}

Result<double> X11Windows::scale_factor(std::string_view label) {
  auto window = find(label);
  if (!window) return fail(window.error());
  return static_cast<double>(std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(*window))));
}

Result<PhysicalSize> X11Windows::inner_size(std::string_view label) {
  auto window = find(label);
  if (!window) return fail(window.error());
  int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(*window)));
  int width = 0, height = 0;
  gtk_window_get_size(*window, &width, &height);
  // A mapped window reads its old size until the X server confirms a resize; until then the size asked
  // for counts, so a second request back to the old size is not taken for "no change".
  auto& pending = extra(label).pending_size;
  if (pending) {
    const bool confirmed = pending->width == width && pending->height == height;
    if (!confirmed && gtk_widget_get_mapped(GTK_WIDGET(*window)) && std::chrono::steady_clock::now() < pending->until) {
      width = pending->width;
      height = pending->height;
    } else {
      pending.reset();
    }
  }
  return PhysicalSize{static_cast<uint32_t>(std::max(0, width) * scale),
                      static_cast<uint32_t>(std::max(0, height) * scale)};
}

Result<PhysicalSize> X11Windows::outer_size(std::string_view label) {
  auto window = find(label);
  if (!window) return fail(window.error());
  GtkWidget* widget = GTK_WIDGET(*window);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  // Only a mapped window has a frame; until then the outer size is the inner one.
  if (gdk_window == nullptr || !gtk_widget_get_mapped(widget)) return inner_size(label);
  int scale = std::max(1, gtk_widget_get_scale_factor(widget));
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk_window, &frame);
  // Right after a map the server may not have sized the window yet (the extents read 1 x 1 or so);
  // a frame is never smaller than what it holds.
  auto inner = inner_size(label);
  if (!inner) return inner;
  return PhysicalSize{std::max(inner->width, static_cast<uint32_t>(std::max(0, frame.width) * scale)),
                      std::max(inner->height, static_cast<uint32_t>(std::max(0, frame.height) * scale))};
}

Result<PhysicalPosition> X11Windows::outer_position(std::string_view label) {
  auto window = find(label);
  if (!window) return fail(window.error());
  int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(*window)));
  int x = 0, y = 0;
  // With the default north-west gravity this is the frame's top-left corner, also while unmapped.
  gtk_window_get_position(*window, &x, &y);
  return PhysicalPosition{to_physical(x, scale), to_physical(y, scale)};
}

Result<> X11Windows::set_outer_position(std::string_view label, PhysicalPosition pos) {
  auto window = find(label);
  if (!window) return fail(window.error());
  int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(*window)));
  move(label, *window, to_logical(pos.x, scale), to_logical(pos.y, scale));
  return {};
}

Result<> X11Windows::set_size(std::string_view label, LogicalSize size) {
  auto window = find(label);
  if (!window) return fail(window.error());
  if (!(size.width >= 1 && size.height >= 1) || size.width > INT32_MAX || size.height > INT32_MAX)
    return fail("invalid window size " + std::to_string(size.width) + " x " + std::to_string(size.height));
  int width = static_cast<int>(std::lround(size.width));
  int height = static_cast<int>(std::lround(size.height));
  // A window that is not resizable takes its size from its size request, not from resize.
  if (!gtk_window_get_resizable(*window)) gtk_widget_set_size_request(GTK_WIDGET(*window), width, height);
  gtk_window_resize(*window, width, height);
  auto& e = extra(label);
  if (gtk_widget_get_mapped(GTK_WIDGET(*window))) {
    // The size limits bound what the window can become.
    if (e.min_size) {
      width = std::max(width, static_cast<int>(std::lround(e.min_size->width)));
      height = std::max(height, static_cast<int>(std::lround(e.min_size->height)));
    }
    if (e.max_size) {
      width = std::min(width, static_cast<int>(std::lround(e.max_size->width)));
      height = std::min(height, static_cast<int>(std::lround(e.max_size->height)));
    }
    e.pending_size = Extra::PendingSize{width, height, std::chrono::steady_clock::now() + kResizeConfirmation};
  } else {
    e.pending_size.reset();  // an unmapped window reports the size asked for already
  }
  return {};
}

namespace {

void apply_geometry(GtkWindow* window, const std::optional<LogicalSize>& min, const std::optional<LogicalSize>& max) {
  GdkGeometry geometry{};
  int hints = 0;
  if (min) {
    geometry.min_width = static_cast<int>(std::lround(min->width));
    geometry.min_height = static_cast<int>(std::lround(min->height));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (max) {
    geometry.max_width = static_cast<int>(std::lround(max->width));
    geometry.max_height = static_cast<int>(std::lround(max->height));
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

bool valid_limit(const std::optional<LogicalSize>& size) {
  return !size || (size->width >= 0 && size->height >= 0 && size->width <= INT32_MAX && size->height <= INT32_MAX);
}

}  // namespace

Result<> X11Windows::set_min_size(std::string_view label, std::optional<LogicalSize> size) {
  auto window = find(label);
  if (!window) return fail(window.error());
  if (!valid_limit(size)) return fail("invalid minimum window size");
  auto& e = extra(label);
  e.min_size = size;
  apply_geometry(*window, e.min_size, e.max_size);
  return {};
}

Result<> X11Windows::set_max_size(std::string_view label, std::optional<LogicalSize> size) {
  auto window = find(label);
  if (!window) return fail(window.error());
  if (!valid_limit(size)) return fail("invalid maximum window size");
  auto& e = extra(label);
  e.max_size = size;
  apply_geometry(*window, e.min_size, e.max_size);
  return {};
}

Result<std::optional<Monitor>> X11Windows::current_monitor(std::string_view label) {
  auto window = find(label);
  if (!window) return fail(window.error());
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(*window));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(*window));
  GdkMonitor* monitor = nullptr;
  if (gdk_window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(*window))) {
    monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  } else {
    // An unmapped window has no GDK placement yet: use the monitor under its requested centre.
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(*window, &x, &y);
    gtk_window_get_size(*window, &width, &height);
    monitor = gdk_display_get_monitor_at_point(display, x + width / 2, y + height / 2);
  }
  if (monitor == nullptr) return std::optional<Monitor>{};
  return std::optional<Monitor>{describe(monitor, monitor_index(display, monitor))};
}

Result<std::vector<Monitor>> X11Windows::available_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return fail("no display");
  std::vector<Monitor> monitors;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    monitors.push_back(describe(gdk_display_get_monitor(display, i), i));
  return monitors;
}

Result<PhysicalPosition> X11Windows::cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return fail("no X11 display");
  // Xlib reports device pixels, which is what physical positions are; GDK would divide by the scale.
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  Window root_return = 0, child_return = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(xdisplay, DefaultRootWindow(xdisplay), &root_return, &child_return, &root_x, &root_y, &win_x,
                     &win_y, &mask))
    return fail("the pointer is on another screen");
  return PhysicalPosition{root_x, root_y};
}

std::unique_ptr<PointerReader> X11Windows::pointer_reader() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  // The toolkit's display, whatever $DISPLAY says by the time the reader connects.
  const char* name = gdk_display_get_name(display);
  return std::make_unique<X11PointerReader>(name != nullptr ? name : "");
}

}  // namespace quorvane::platform
