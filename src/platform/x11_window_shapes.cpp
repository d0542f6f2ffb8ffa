// Window shapes that follow what the pages paint. X11 without a compositing manager has no
// transparency: a window's transparent pixels show black. Cutting each window's bounding shape to its
// drawn area leaves the desktop visible there. A compositing manager blends the transparent pixels
// itself (shadows and antialiased corners included), so while one runs the shapes stay whole; GDK
// watches the _NET_WM_CM_S<screen> selection owner through XFixes and reports each change.
#include <cmath>
#include <memory>
#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "platform/x11_windows.hpp"
#include "platform/x11_window_shapes.hpp"

namespace quorvane::platform {

std::vector<Rect> rounded_rect_rows(const Rect& r, int32_t radius) {
  std::vector<Rect> rows;
  if (r.width <= 0 || r.height <= 0) return rows;
  radius = std::max(0, std::min({radius, r.width / 2, r.height / 2}));
  // A row of the corner keeps the pixels whose centres lie inside the corner's circle, so no pixel
  // that the page leaves mostly transparent shows as a dark fringe.
  int32_t band_top = 0;
  int32_t band_inset = -1;
  auto flush = [&](int32_t y_end) {
    if (band_inset < 0 || y_end <= band_top) return;
    rows.push_back({r.x + band_inset, r.y + band_top, r.width - 2 * band_inset, y_end - band_top});
    rows.push_back({r.x + band_inset, r.y + r.height - y_end, r.width - 2 * band_inset, y_end - band_top});
  };
  for (int32_t y = 0; y < radius; ++y) {
    const double dy = radius - (y + 0.5);
    const double dx = radius - std::sqrt(static_cast<double>(radius) * radius - dy * dy);
    const auto inset = static_cast<int32_t>(std::ceil(dx - 0.5));
    if (inset != band_inset) {
      flush(y);
      band_top = y;
      band_inset = inset;
    }
  }
  flush(radius);
  if (r.height > 2 * radius) rows.push_back({r.x, r.y + radius, r.width, r.height - 2 * radius});
  return rows;
}

namespace {

struct ShapeWatch {
  X11Windows* windows;
  std::string label;
};

}  // namespace

namespace {

// Straight on the X window: a shape given to GDK also clips GDK's own painting of the window, and the
// web view then leaves parts of the page it had drawn before the shape changed unpainted.
void set_bounding_shape(GtkWidget* widget, const std::vector<Rect>* rects) {
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return;
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  const Window xid = GDK_WINDOW_XID(gdk_window);
  if (rects == nullptr) {
    XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  const int scale = std::max(1, gdk_window_get_scale_factor(gdk_window));
  std::vector<XRectangle> xrects;
  xrects.reserve(rects->size());
  for (const Rect& r : *rects) {
    if (r.width <= 0 || r.height <= 0) continue;
    xrects.push_back(XRectangle{static_cast<short>(r.x * scale), static_cast<short>(r.y * scale),
                                static_cast<unsigned short>(r.width * scale),
                                static_cast<unsigned short>(r.height * scale)});
  }
  XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, xrects.data(), static_cast<int>(xrects.size()),
                          ShapeSet, Unsorted);
}

}  // namespace

void X11Windows::update_shape(std::string_view label) {
  GtkWindow* window = lookup_ ? lookup_(label) : nullptr;
  if (window == nullptr) return;
  GtkWidget* widget = GTK_WIDGET(window);
  const Extra& e = extra(label);
  if (!e.card || gdk_screen_is_composited(gtk_widget_get_screen(widget))) {
    set_bounding_shape(widget, nullptr);
    return;
  }
  int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
  if (!gtk_widget_get_realized(widget) || width <= 1 || height <= 1) gtk_window_get_size(window, &width, &height);
  std::vector<Rect> drawn;
  if (e.input_region) {
    drawn = *e.input_region;
  } else {
    drawn.push_back({e.card->inset, e.card->inset, width - 2 * e.card->inset, height - 2 * e.card->inset});
  }
  std::vector<Rect> rows;
  for (const Rect& box : drawn) {
    for (const Rect& row : rounded_rect_rows(box, e.card->radius)) rows.push_back(row);
  }
  set_bounding_shape(widget, &rows);
  // The server drops what the window had drawn when its shape changes; the web view still holds the
  // last frame it painted, and shows it at once rather than black until the page paints again.
  gtk_widget_queue_draw(widget);
}

void X11Windows::update_all_shapes() {
  for (const auto& [label, e] : extras_) {
    if (e.card) update_shape(label);
  }
}

void X11Windows::watch_shape(std::string_view label, GtkWindow* window) {
  Extra& e = extra(label);
  if (!e.shape_watched) {
    e.shape_watched = true;
    auto* watch = new ShapeWatch{this, std::string(label)};
    g_signal_connect_data(
        window, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer data) {
          auto* w = static_cast<ShapeWatch*>(data);
          w->windows->update_shape(w->label);
        }),
        watch, [](gpointer data, GClosure*) { delete static_cast<ShapeWatch*>(data); }, G_CONNECT_AFTER);
    // A shape lives on the X window, which realizing creates.
    g_signal_connect_after(window, "realize", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             auto* w = static_cast<ShapeWatch*>(data);
                             w->windows->update_shape(w->label);
                           }),
                           watch);
  }
  if (!compositor_watched_) {
    compositor_watched_ = true;
    // The windows object lives as long as the program's windows, and so does the screen.
    g_signal_connect(gtk_widget_get_screen(GTK_WIDGET(window)), "composited-changed",
                     G_CALLBACK(+[](GdkScreen*, gpointer data) { static_cast<X11Windows*>(data)->update_all_shapes(); }),
                     this);
  }
}

Result<> X11Windows::set_drawn_card(std::string_view label, DrawnCard card) {
  auto window = find(label);
  if (!window) return fail(window.error());
  extra(label).card = card;
  watch_shape(label, *window);
  update_shape(label);
  return {};
}

}  // namespace quorvane::platform
