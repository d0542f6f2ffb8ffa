// Window shapes that follow what the pages paint. X11 without a compositing manager has no
// transparency: a window's transparent pixels show black. Cutting each window's bounding shape to its
// drawn area leaves the desktop visible there. A compositing manager blends the transparent pixels
// itself (shadows and antialiased corners included), so while one runs the shapes stay whole; GDK
// watches the _NET_WM_CM_S<screen> selection owner through XFixes and reports each change.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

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

std::vector<Rect> drawn_shape(const DrawnCard& card, const DrawnLayout& layout, int32_t width, int32_t height) {
  const int32_t top = std::max(card.inset, layout.card_top);
  auto rows = rounded_rect_rows({card.inset, top, width - 2 * card.inset, height - card.inset - top}, card.radius);
  for (const DrawnPiece& piece : layout.pieces) {
    for (const Rect& row : rounded_rect_rows(piece.box, piece.radius)) {
      const int32_t x0 = std::max(row.x, 0), x1 = std::min(row.x + row.width, width);
      const int32_t y0 = std::max(row.y, 0), y1 = std::min(row.y + row.height, height);
      if (x1 > x0 && y1 > y0) rows.push_back({x0, y0, x1 - x0, y1 - y0});
    }
  }
  return rows;
}

std::vector<std::pair<int32_t, int32_t>> layout_probes(const DrawnCard& card, const DrawnLayout& from,
                                                       const DrawnLayout& to, int32_t width) {
  std::vector<std::pair<int32_t, int32_t>> points;
  const int32_t top = std::max(card.inset, to.card_top);
  if (top < std::max(card.inset, from.card_top)) {
    const int32_t side = card.inset + card.radius + 2;
    for (int32_t x : {side, width / 2, width - 1 - side}) points.emplace_back(x, top + 3);
  }
  for (const DrawnPiece& piece : to.pieces) {
    if (std::find(from.pieces.begin(), from.pieces.end(), piece) != from.pieces.end()) continue;
    const int32_t x0 = std::max(piece.box.x, 0), x1 = std::min(piece.box.x + piece.box.width, width);
    if (x1 > x0 && piece.box.height > 0) {
      points.emplace_back((x0 + x1) / 2, piece.box.y + piece.box.height / 2);
    }
  }
  return points;
}

std::pair<int32_t, int32_t> opaque_run(const std::vector<bool>& line, int32_t around) {
  const auto n = static_cast<int32_t>(line.size());
  int32_t begin = 0;
  if (around < 0) {
    while (begin < n && !line[begin]) ++begin;
  } else {
    if (around >= n || !line[around]) return {0, 0};
    begin = around;
    while (begin > 0 && line[begin - 1]) --begin;
  }
  int32_t end = begin;
  while (end < n && line[end]) ++end;
  return begin < end ? std::pair{begin, end} : std::pair{0, 0};
}

std::vector<Rect> followed_shape(const std::optional<Rect>& drawn, const std::vector<Rect>& target, int32_t radius) {
  if (!drawn || target.empty()) return {};
  int32_t x0 = target[0].x, y0 = target[0].y, x1 = x0 + target[0].width, y1 = y0 + target[0].height;
  for (const Rect& t : target) {
    x0 = std::min(x0, t.x);
    y0 = std::min(y0, t.y);
    x1 = std::max(x1, t.x + t.width);
    y1 = std::max(y1, t.y + t.height);
  }
  if (drawn->height > 2 * (y1 - y0)) return {};
  x0 = std::max(x0, drawn->x);
  y0 = std::max(y0, drawn->y);
  x1 = std::min(x1, drawn->x + drawn->width);
  y1 = std::min(y1, drawn->y + drawn->height);
  if (x1 <= x0 || y1 <= y0) return {};
  return rounded_rect_rows({x0, y0, x1 - x0, y1 - y0}, radius);
}

std::vector<std::pair<int32_t, int32_t>> card_probes(const DrawnCard& card, int32_t width, int32_t height) {
  const int32_t in = card.inset + 3;
  const int32_t side_y = height - card.inset - card.radius - 3;
  return {{width / 2, height - in}, {in, side_y}, {width - 1 - in, side_y}};
}

void GrowthHold::resize(int32_t width, int32_t height) {
  // The first size is the one the page loads at: nothing older to show meanwhile.
  const bool first = width_ == 0 && height_ == 0;
  width_ = width;
  height_ = height;
  if (first || width < shown_width_) shown_width_ = width;
  if (first || height < shown_height_) shown_height_ = height;
}

bool GrowthHold::covers(const Rect& clip) const {
  auto contains = [&clip](const Rect& r) {
    return r.width <= 0 || r.height <= 0 ||
           (clip.x <= r.x && clip.y <= r.y && clip.x + clip.width >= r.x + r.width &&
            clip.y + clip.height >= r.y + r.height);
  };
  // The card's old edge is repainted with the rest, as it is no longer the card's edge.
  const int32_t edge = inset_ + 1;
  const Rect below{inset_, shown_height_ - edge, width_ - 2 * inset_, height_ - shown_height_ + 1};
  const Rect right{shown_width_ - edge, inset_, width_ - shown_width_ + 1, height_ - 2 * inset_};
  return (height_ <= shown_height_ || contains(below)) && (width_ <= shown_width_ || contains(right));
}

std::vector<std::pair<int32_t, int32_t>> GrowthHold::probes() const {
  std::vector<std::pair<int32_t, int32_t>> points;
  const int32_t in = inset_ + 3;
  if (height_ > shown_height_) points.emplace_back(width_ / 2, height_ - in);
  if (width_ > shown_width_) points.emplace_back(width_ - in, height_ / 2);
  return points;
}

namespace {

struct ShapeWatch {
  X11Windows* windows;
  std::string label;
};

// A reparenting window manager gives its frame the window's shape only once it has heard of the
// change: until then the frame's old outline clips what the window draws, and where it reaches
// further it shows the frame's empty pixels, black. A frame that wraps the window exactly takes the
// window's shape in the same breath, as the window manager will. Remove this if window managers ever
// shape their frames before the window draws again. Returns that frame, or 0.
Window wrapping_frame(Display* display, Window xid, GdkDisplay* gdk_display) {
  gdk_x11_display_error_trap_push(gdk_display);
  Window root = 0, parent = 0, *children = nullptr, frame = 0;
  unsigned int count = 0;
  if (XQueryTree(display, xid, &root, &parent, &children, &count) != 0 && parent != root && parent != 0) {
    XWindowAttributes inner{}, outer{};
    if (XGetWindowAttributes(display, xid, &inner) != 0 && XGetWindowAttributes(display, parent, &outer) != 0 &&
        inner.x == 0 && inner.y == 0 && inner.border_width == 0 && inner.width == outer.width &&
        inner.height == outer.height) {
      frame = parent;
    }
  }
  if (children != nullptr) XFree(children);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return frame;
}

// Straight on the X window: a shape given to GDK also clips GDK's own painting of the window, and the
// web view then leaves parts of the page it had drawn before the shape changed unpainted. The frame is
// looked up first: a round trip between the new shape and the frame drawn for it would let the screen
// show the shape with pixels not yet drawn.
void set_bounding_shape(GtkWidget* widget, const std::vector<Rect>* rects) {
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return;
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  const Window xid = GDK_WINDOW_XID(gdk_window);
  const Window frame = wrapping_frame(display, xid, gdk_window_get_display(gdk_window));
  if (rects == nullptr) {
    XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
  } else {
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
  if (frame != 0) {
    // The frame is the window manager's and may be gone by now. A window given back its whole shape
    // gives its frame none either: a copy of the window's present rectangle would clip it once it grows.
    gdk_x11_display_error_trap_push(gdk_window_get_display(gdk_window));
    if (rects == nullptr)
      XShapeCombineMask(display, frame, ShapeBounding, 0, 0, None, ShapeSet);
    else
      XShapeCombineShape(display, frame, ShapeBounding, 0, 0, xid, ShapeBounding, ShapeSet);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk_window));
  }
}

// A cut window has no background: what a grown shape uncovers keeps what the screen showed there
// until the frame drawn for it is copied in, a request later, so anyone reading the screen in between
// sees the desktop, not black. A whole transparent window clears to transparent again, which a
// compositing manager blends, instead of showing a window manager's fill in the rows it gains.
void set_background(GtkWidget* widget, bool cut) {
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return;
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  const Window xid = GDK_WINDOW_XID(gdk_window);
  if (cut)
    XSetWindowBackgroundPixmap(display, xid, None);
  else if (gdk_window_get_visual(gdk_window) == gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
    XSetWindowBackground(display, xid, 0);
}

}  // namespace

bool X11Windows::apply_shape(std::string_view label, GtkWidget* widget, std::optional<std::vector<Rect>> rows) {
  Extra& e = extra(label);
  if (e.shape_applied && e.shape_rows == rows) return false;
  const bool was_cut = e.shape_applied && e.shape_rows.has_value();
  if (!e.shape_applied || was_cut != rows.has_value()) set_background(widget, rows.has_value());
  set_bounding_shape(widget, rows ? &*rows : nullptr);
  e.shape_applied = gtk_widget_get_realized(widget);
  e.shape_rows = std::move(rows);
  return true;
}

namespace {

// How long a growing window waits for its page to paint the gained area before it shows it anyway.
constexpr guint kGrowthWaitMs = 250;

// Which pixels of a line of the frame being drawn are opaque: `length` of them from (x, y), down the
// column or along the row. One read of the target for the whole line.
std::vector<bool> opaque_line(cairo_t* cr, int32_t x, int32_t y, int32_t length, bool down) {
  std::vector<bool> opaque(static_cast<size_t>(std::max(length, 0)), false);
  if (length <= 0) return opaque;
  cairo_surface_t* line = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, down ? 1 : length, down ? length : 1);
  cairo_t* probe = cairo_create(line);
  cairo_set_operator(probe, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(probe, cairo_get_target(cr), -x, -y);
  cairo_paint(probe);
  cairo_destroy(probe);
  cairo_surface_flush(line);
  const unsigned char* data = cairo_image_surface_get_data(line);
  const int stride = cairo_image_surface_get_stride(line);
  for (int32_t i = 0; i < length; ++i) {
    const auto* pixel = reinterpret_cast<const uint32_t*>(data + (down ? i * stride : 0)) + (down ? 0 : i);
    opaque[static_cast<size_t>(i)] = (*pixel >> 24) == 0xff;
  }
  cairo_surface_destroy(line);
  return opaque;
}

// Reads back one pixel of the frame being drawn; the target honours the draw's clip offset.
bool opaque_at(cairo_t* cr, int32_t x, int32_t y) { return opaque_line(cr, x, y, 1, false)[0]; }

}  // namespace

void X11Windows::update_shape(std::string_view label) {
  GtkWindow* window = lookup_ ? lookup_(label) : nullptr;
  if (window == nullptr) return;
  GtkWidget* widget = GTK_WIDGET(window);
  Extra& e = extra(label);
  e.after_paint.reset();  // worked out again below, from what is known now
  if (!e.card || e.input_region || gdk_screen_is_composited(gtk_widget_get_screen(widget))) {
    e.growth.reset();
    if (e.growth_timer != 0) g_source_remove(std::exchange(e.growth_timer, 0));
  }
  if (!e.card || gdk_screen_is_composited(gtk_widget_get_screen(widget))) {
    // Frames are not looked at meanwhile: the next cut waits for one that shows the drawing.
    e.painted = false;
    e.drawn_known = false;
    apply_shape(label, widget, std::nullopt);
    return;
  }
  int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
  if (!gtk_widget_get_realized(widget) || width <= 1 || height <= 1) gtk_window_get_size(window, &width, &height);
  if (!e.input_region) {
    if (!e.growth) e.growth.emplace(e.card->inset);
    e.growth->resize(width, height);
    if (!e.growth->holding() && e.growth_timer != 0) g_source_remove(std::exchange(e.growth_timer, 0));
    if (e.growth->holding() && e.growth_timer == 0) {
      auto* target = new ShapeWatch{this, std::string(label)};
      e.growth_timer = g_timeout_add_full(
          G_PRIORITY_DEFAULT, kGrowthWaitMs,
          +[](gpointer data) -> gboolean {
            auto* w = static_cast<ShapeWatch*>(data);
            w->windows->extra(w->label).growth_timer = 0;
            w->windows->release_growth(w->label);
            return G_SOURCE_REMOVE;
          },
          target, [](gpointer data) { delete static_cast<ShapeWatch*>(data); });
    }
  }
  auto rows = e.input_region ? followed_shape(e.drawn_known ? e.drawn_box : std::nullopt, *e.input_region,
                                              e.card->radius)
             : e.painted     ? drawn_shape(*e.card, e.layout, e.growth->shape_width(), e.growth->shape_height())
                             : std::vector<Rect>{};
  // The server drops what the window had drawn when its shape changes; the web view still holds the
  // last frame it painted, and shows it at once rather than black until the page paints again.
  if (apply_shape(label, widget, std::move(rows))) gtk_widget_queue_draw(widget);
}

void X11Windows::release_growth(std::string_view label) {
  Extra& e = extra(label);
  if (!e.growth || !e.growth->holding()) return;
  e.growth->release();
  update_shape(label);
}

namespace {

bool all_opaque(cairo_t* cr, const std::vector<std::pair<int32_t, int32_t>>& points) {
  return std::all_of(points.begin(), points.end(), [cr](const auto& p) { return opaque_at(cr, p.first, p.second); });
}

// Whether this draw paints all that a growing window gained, with the page's card at the probes.
bool growth_painted(const GrowthHold& growth, cairo_t* cr) {
  GdkRectangle clip;
  if (!gdk_cairo_get_clip_rectangle(cr, &clip)) return false;
  return growth.covers({clip.x, clip.y, clip.width, clip.height}) && all_opaque(cr, growth.probes());
}

// Whether this draw paints the whole window, not only the parts that changed.
bool draws_whole(GtkWidget* widget, cairo_t* cr) {
  cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
  const bool whole = list->status == CAIRO_STATUS_SUCCESS && list->num_rectangles == 1 &&
                     list->rectangles[0].x <= 0 && list->rectangles[0].y <= 0 &&
                     list->rectangles[0].x + list->rectangles[0].width >= gtk_widget_get_allocated_width(widget) &&
                     list->rectangles[0].y + list->rectangles[0].height >= gtk_widget_get_allocated_height(widget);
  cairo_rectangle_list_destroy(list);
  return whole;
}

bool all_in_clip(cairo_t* cr, const std::vector<std::pair<int32_t, int32_t>>& points) {
  return std::all_of(points.begin(), points.end(),
                     [cr](const auto& p) { return cairo_in_clip(cr, p.first + 0.5, p.second + 0.5) != 0; });
}

// The pixels two shapes share, as rectangles.
std::vector<Rect> common_rows(const std::vector<Rect>& a, const std::vector<Rect>& b) {
  auto region = [](const std::vector<Rect>& rows) {
    cairo_region_t* r = cairo_region_create();
    for (const Rect& row : rows) {
      const cairo_rectangle_int_t box{row.x, row.y, row.width, row.height};
      cairo_region_union_rectangle(r, &box);
    }
    return r;
  };
  cairo_region_t* both = region(a);
  cairo_region_t* other = region(b);
  cairo_region_intersect(both, other);
  std::vector<Rect> rows;
  for (int i = 0; i < cairo_region_num_rectangles(both); ++i) {
    cairo_rectangle_int_t box;
    cairo_region_get_rectangle(both, i, &box);
    rows.push_back({box.x, box.y, box.width, box.height});
  }
  cairo_region_destroy(other);
  cairo_region_destroy(both);
  return rows;
}

bool within(const Rect& outer, const Rect& r) {
  return outer.x <= r.x && outer.y <= r.y && outer.x + outer.width >= r.x + r.width &&
         outer.y + outer.height >= r.y + r.height;
}

// The box of a drawing centred in the window (the island's shell) as this draw shows it: down the
// middle column from its first opaque pixel, then across the middle of that run. None inside when the
// frame is transparent there; nothing at all when the draw cannot tell, as it covers only part of the
// drawing, or lies inside it (an update of what the shell holds moves no edge).
std::optional<std::optional<Rect>> drawn_box_seen(GtkWidget* widget, cairo_t* cr, const std::optional<Rect>& before) {
  cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
  const bool one = list->status == CAIRO_STATUS_SUCCESS && list->num_rectangles == 1;
  Rect clip{};
  if (one) {
    const cairo_rectangle_t& r = list->rectangles[0];
    clip = {static_cast<int32_t>(std::ceil(r.x)), static_cast<int32_t>(std::ceil(r.y)),
            static_cast<int32_t>(std::floor(r.x + r.width) - std::ceil(r.x)),
            static_cast<int32_t>(std::floor(r.y + r.height) - std::ceil(r.y))};
  }
  cairo_rectangle_list_destroy(list);
  if (!one || clip.width <= 0 || clip.height <= 0) return std::nullopt;
  const int32_t width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
  const int32_t middle = width / 2;
  if (middle < clip.x || middle >= clip.x + clip.width) return std::nullopt;
  if (before && within({before->x + 1, before->y + 1, before->width - 2, before->height - 2}, clip)) {
    return std::nullopt;
  }
  std::optional<Rect> box;
  const auto [top, bottom] = opaque_run(opaque_line(cr, middle, clip.y, clip.height, true), -1);
  if (bottom > top) {
    if ((top == 0 && clip.y > 0) || (bottom == clip.height && clip.y + clip.height < height)) return std::nullopt;
    const auto [left, right] =
        opaque_run(opaque_line(cr, clip.x, clip.y + (top + bottom) / 2, clip.width, false), middle - clip.x);
    if ((left == 0 && clip.x > 0) || (right == clip.width && clip.x + clip.width < width)) return std::nullopt;
    box = Rect{clip.x + left, clip.y + top, right - left, bottom - top};
  }
  // Outside the draw the window keeps what it showed before.
  if (before && !within(clip, *before) && !(box && within(*box, *before))) return std::nullopt;
  return box;
}

}  // namespace

void X11Windows::shape_drawn(std::string_view label, GtkWidget* widget, cairo_t* cr) {
  Extra& e = extra(label);
  const bool bare = e.card && !gdk_screen_is_composited(gtk_widget_get_screen(widget));
  if (bare && e.input_region) {
    // The island's shell grows and shrinks over many frames: the shape follows each one.
    if (auto seen = drawn_box_seen(widget, cr, e.drawn_known ? e.drawn_box : std::nullopt);
        seen && (!e.drawn_known || *seen != e.drawn_box)) {
      e.drawn_box = *seen;
      e.drawn_known = true;
      // What the frame no longer draws is cut before it reaches the window; what it adds is uncovered
      // once it is there, so the window never shows the last frame's transparent pixels there, black.
      auto rows = followed_shape(e.drawn_box, *e.input_region, e.card->radius);
      if (e.shape_applied && e.shape_rows) apply_shape(label, widget, common_rows(*e.shape_rows, rows));
      e.after_paint = std::move(rows);
      watch_after_paint(label, widget);
    }
    return;
  }
  bool changed = false;
  // A page that loads again draws nothing for a while; its card shows again with the frame that has it.
  if (bare && e.growth) {
    const auto probes = card_probes(*e.card, e.growth->shape_width(), e.growth->shape_height());
    if ((!e.painted || draws_whole(widget, cr)) && all_in_clip(cr, probes)) {
      const bool painted = all_opaque(cr, probes);
      changed = painted != e.painted;
      e.painted = painted;
    }
  }
  // Only a draw of the whole window paints all that the new shape uncovers, and only one that shows
  // the page's new drawing there may uncover it.
  if (e.next_layout && e.card && draws_whole(widget, cr) &&
      all_opaque(cr, layout_probes(*e.card, e.layout, *e.next_layout, gtk_widget_get_allocated_width(widget)))) {
    take_next_layout(e);
    changed = true;
  }
  if (e.growth && e.growth->holding() && growth_painted(*e.growth, cr)) {
    e.growth->release();
    if (e.growth_timer != 0) g_source_remove(std::exchange(e.growth_timer, 0));
    changed = true;
  }
  // This frame holds what the shape gains; it reaches the window after the shape has changed.
  if (changed && e.growth) {
    apply_shape(label, widget,
                e.painted ? drawn_shape(*e.card, e.layout, e.growth->shape_width(), e.growth->shape_height())
                          : std::vector<Rect>{});
  }
}

void X11Windows::watch_after_paint(std::string_view label, GtkWidget* widget) {
  Extra& e = extra(label);
  GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
  if (e.after_paint_watched || clock == nullptr) return;
  e.after_paint_watched = true;
  // The frame clock lives as long as the window's GDK window; the windows object outlives both.
  auto* watch = new ShapeWatch{this, std::string(label)};
  g_signal_connect_data(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
        auto* w = static_cast<ShapeWatch*>(data);
        Extra& x = w->windows->extra(w->label);
        if (!x.after_paint) return;
        GtkWindow* window = w->windows->lookup_ ? w->windows->lookup_(w->label) : nullptr;
        if (window != nullptr) w->windows->apply_shape(w->label, GTK_WIDGET(window), std::move(*x.after_paint));
        x.after_paint.reset();
      }),
      watch, [](gpointer data, GClosure*) { delete static_cast<ShapeWatch*>(data); }, GConnectFlags(0));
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
    g_signal_connect_after(window, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer data) -> gboolean {
                             auto* w = static_cast<ShapeWatch*>(data);
                             w->windows->shape_drawn(w->label, widget, cr);
                             return FALSE;
                           }),
                           watch);
    // A shape lives on the X window, which realizing creates.
    g_signal_connect_after(window, "realize", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             auto* w = static_cast<ShapeWatch*>(data);
                             w->windows->extra(w->label).shape_applied = false;  // a new X window
                             w->windows->extra(w->label).after_paint_watched = false;  // and frame clock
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

void X11Windows::take_next_layout(Extra& e) {
  if (e.layout_timer != 0) g_source_remove(std::exchange(e.layout_timer, 0));
  e.layout = std::move(*e.next_layout);
  e.next_layout.reset();
}

Result<> X11Windows::set_drawn_layout(std::string_view label, DrawnLayout layout) {
  auto window = find(label);
  if (!window) return fail(window.error());
  Extra& e = extra(label);
  if ((e.next_layout ? *e.next_layout : e.layout) == layout) return {};
  GtkWidget* widget = GTK_WIDGET(*window);
  e.next_layout = std::move(layout);
  // What the page no longer draws is cut away at once, before the frame without it is shown.
  if (!e.growth || !gtk_widget_get_mapped(widget) ||
      layout_probes(*e.card, e.layout, *e.next_layout, gtk_widget_get_allocated_width(widget)).empty()) {
    take_next_layout(e);
    if (e.card) update_shape(label);
    return {};
  }
  // What it adds is uncovered with a frame that draws it, in the same paint: the page's pixels at
  // once, never the window's empty ones, which show black.
  gtk_widget_queue_draw(widget);
  if (e.layout_timer == 0) {
    auto* target = new ShapeWatch{this, std::string(label)};
    e.layout_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kGrowthWaitMs,
        +[](gpointer data) -> gboolean {
          auto* w = static_cast<ShapeWatch*>(data);
          Extra& x = w->windows->extra(w->label);
          x.layout_timer = 0;
          if (x.next_layout) {
            w->windows->take_next_layout(x);
            w->windows->update_shape(w->label);
          }
          return G_SOURCE_REMOVE;
        },
        target, [](gpointer data) { delete static_cast<ShapeWatch*>(data); });
  }
  return {};
}

}  // namespace quorvane::platform
