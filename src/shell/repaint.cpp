#include "shell/repaint.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <fmt/format.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/log.hpp"

namespace quorvane::shell {

namespace {

struct Repainter {
  GtkWidget* layout = nullptr;
  GtkWidget* view = nullptr;
  int width = 0;
  int height = 0;
  guint timer = 0;
  RepaintSchedule schedule;
  OpaqueArea opaque;
  uint64_t opaque_draws = 0;
  bool log = false;
  // Until then, each partial draw flips the extra row (repaint_whole_for).
  gint64 each_draw_until = 0;
  bool extra_row = false;
  // A view just shown keeps its new size until the page has painted since, or the bound ends (shown).
  guint shown_timer = 0;
  uint64_t shows = 0;
  bool mapped_before = false;
  bool held = false;  // shown again on a compositing manager: draws nothing until then
};

constexpr const char* kRepainterKey = "quorvane-repainter";

// The view always fills the layout, plus the rows the schedule asks for, which the layout clips.
void apply_size(Repainter& r) {
  if (r.width <= 0 || r.height <= 0) return;
  // The extra row of a flip (below) turns what the schedule asks for around.
  const int height = r.height + (r.schedule.grow() ^ (r.extra_row ? 1 : 0));
  gtk_widget_set_size_request(r.view, r.width, height);
  GtkRequisition measured;
  gtk_widget_get_preferred_size(r.view, &measured, nullptr);
  GtkAllocation allocation{0, 0, r.width, height};
  gtk_widget_size_allocate(r.view, &allocation);
}

gboolean on_timer(gpointer data);

void act(Repainter& r, RepaintSchedule::Step step) {
  using Step = RepaintSchedule::Step;
  if (step == Step::None) return;
  if (step == Step::Grow || step == Step::Shrink) apply_size(r);
  if (r.timer != 0) {
    g_source_remove(r.timer);
    r.timer = 0;
  }
  if (step != Step::Stop) r.timer = g_timeout_add(static_cast<guint>(r.schedule.timer_ms()), on_timer, &r);
  if (r.log && step == Step::Stop) {
    const auto& c = r.schedule.counters();
    log_line(fmt::format("repaint draws={} cycles={} chained={} late={} resizes={} opaque={}", c.draws, c.cycles,
                         c.chained, c.late, c.resizes, r.opaque_draws));
  }
}

gboolean on_timer(gpointer data) {
  auto& r = *static_cast<Repainter*>(data);
  r.timer = 0;
  act(r, r.schedule.on_timer());
  return G_SOURCE_REMOVE;
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto& r = *static_cast<Repainter*>(data);
  GdkRectangle clip;
  const bool clipped = gdk_cairo_get_clip_rectangle(cr, &clip);
  if (clipped && inside_opaque_area(clip.x, clip.y, clip.width, clip.height, r.width, r.height, r.opaque)) {
    ++r.opaque_draws;
    return FALSE;
  }
  const bool full = !clipped ||
                    (clip.x <= 0 && clip.y <= 0 && clip.x + clip.width >= r.width && clip.y + clip.height >= r.height);
  if (r.shown_timer != 0) return FALSE;  // the engine's answer to the size the view took as it showed
  const bool flipping = r.each_draw_until != 0 && g_get_monotonic_time() < r.each_draw_until;
  if (!flipping) r.each_draw_until = 0;
  if (flipping || r.extra_row) {
    // While flipping, a partial draw flips the extra row and a whole one, the engine's answer on a
    // fresh backing store, leaves it. Then, and after the flip a view gets as it shows, the view takes
    // its own size back: the page lays out at the window's size.
    const bool extra = flipping && (full ? r.extra_row : !r.extra_row);
    if (extra != r.extra_row) {
      r.extra_row = extra;
      apply_size(r);
    }
    return FALSE;
  }
  act(r, r.schedule.on_draw(full));
  return FALSE;
}

// Runs before the view draws: whatever the view has not painted yet (the rows a growing window just
// gained) stays transparent instead of showing the window system's fill.
gboolean on_layout_draw(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

void on_layout_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  auto& r = *static_cast<Repainter*>(data);
  if (allocation->width == r.width && allocation->height == r.height) return;
  r.width = allocation->width;
  r.height = allocation->height;
  // The scrolled area stays the visible one, so the layout's window clips the grown row.
  gtk_layout_set_size(GTK_LAYOUT(r.layout), static_cast<guint>(r.width), static_cast<guint>(r.height));
  apply_size(r);
  act(r, r.schedule.on_resize());
}

Repainter* repainter_of(GtkWidget* view) {
  return static_cast<Repainter*>(g_object_get_data(G_OBJECT(view), kRepainterKey));
}

// A page changed while its window was hidden is not painted until the window shows again, and then
// only where it changes, blended over what the view held when it was hidden (an island panel closed
// meanwhile). A new size as it shows makes the engine paint the page whole as it is now. Taken back on
// a timer, the two sizes could reach a busy web process together as no change at all, so the view
// keeps it until the page has painted twice since it shows, and repaints whole for a while after, as
// that paint too was only where the page changed. Until then a view shown again draws
// nothing on a compositing manager, which shows the window as drawn; on a bare X server nothing
// would be black, and there the window's shape follows what the page draws.
constexpr const char* kPaintedSinceShown =
    "if (document.visibilityState !== 'visible')"
    "  await new Promise((shown) => document.addEventListener('visibilitychange', shown, {once: true}));"
    "await new Promise((painted) => requestAnimationFrame(() => requestAnimationFrame(painted)));";
// However long the page takes, the view shows as it is by then.
constexpr guint kShownAtMostMs = 1000;

void show_as_it_is(Repainter& r) {
  r.held = false;
  r.extra_row = false;
  apply_size(r);
  r.each_draw_until = g_get_monotonic_time() + 2 * RepaintSchedule::kRepaintWaitMs * 1000;
  gtk_widget_queue_draw(r.view);
}

gboolean on_shown_at_most(gpointer data) {
  auto& r = *static_cast<Repainter*>(data);
  r.shown_timer = 0;
  show_as_it_is(r);
  return G_SOURCE_REMOVE;
}

void settle_shown(Repainter& r) {
  if (r.shown_timer == 0) return;
  g_source_remove(r.shown_timer);
  r.shown_timer = 0;
  show_as_it_is(r);
}

struct Shown {
  GWeakRef view;
  uint64_t show;
};

void on_painted_since_shown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Shown> shown(static_cast<Shown*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error))
    g_object_unref(value);
  if (error != nullptr) g_error_free(error);  // a page that cannot answer is shown as it is
  auto* view = static_cast<GtkWidget*>(g_weak_ref_get(&shown->view));
  g_weak_ref_clear(&shown->view);
  if (view == nullptr) return;
  if (Repainter* r = repainter_of(view); r != nullptr && r->shows == shown->show) settle_shown(*r);
  g_object_unref(view);
}

gboolean on_view_draw_held(GtkWidget*, cairo_t*, gpointer data) {
  const auto& r = *static_cast<Repainter*>(data);
  return r.held && r.shown_timer != 0 ? TRUE : FALSE;
}

void on_view_map(GtkWidget*, gpointer data) {
  auto& r = *static_cast<Repainter*>(data);
  r.held = r.mapped_before && gdk_screen_is_composited(gtk_widget_get_screen(r.view));
  r.mapped_before = true;
  ++r.shows;
  if (r.shown_timer == 0) {
    r.extra_row = !r.extra_row;
    apply_size(r);
  } else {
    g_source_remove(r.shown_timer);
  }
  r.shown_timer = g_timeout_add(kShownAtMostMs, on_shown_at_most, &r);
  auto* shown = new Shown{{}, r.shows};
  g_weak_ref_init(&shown->view, r.view);
  webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(r.view), kPaintedSinceShown, -1, nullptr, nullptr,
                                                 nullptr, nullptr, on_painted_since_shown, shown);
}

void release(gpointer data) {
  auto* r = static_cast<Repainter*>(data);
  if (r->timer != 0) g_source_remove(r->timer);
  if (r->shown_timer != 0) g_source_remove(r->shown_timer);
  delete r;
}

}  // namespace

bool set_opaque_area(GtkWidget* view, OpaqueArea area) {
  auto* r = static_cast<Repainter*>(g_object_get_data(G_OBJECT(view), kRepainterKey));
  if (r == nullptr || area.inset < 0 || area.radius < 0 || area.top < 0) return false;
  r->opaque = area;
  return true;
}

bool repaint_whole_for(GtkWidget* view, int ms) {
  auto* r = static_cast<Repainter*>(g_object_get_data(G_OBJECT(view), kRepainterKey));
  if (r == nullptr || ms < 0) return false;
  r->each_draw_until = g_get_monotonic_time() + static_cast<gint64>(ms) * 1000;
  return true;
}

GtkWidget* wrap_with_repainter(GtkWidget* view) {
  auto* r = new Repainter;
  r->view = view;
  r->layout = gtk_layout_new(nullptr, nullptr);
  const char* log = std::getenv("QUORVANE_REPAINT_LOG");
  r->log = log != nullptr && log[0] == '1';
  // The window is transparent where the page is; the layout paints nothing of its own.
  gtk_widget_set_app_paintable(r->layout, TRUE);
  gtk_layout_put(GTK_LAYOUT(r->layout), view, 0, 0);
  g_object_set_data_full(G_OBJECT(view), kRepainterKey, r, release);
  g_signal_connect_after(r->layout, "size-allocate", G_CALLBACK(on_layout_allocate), r);
  g_signal_connect(r->layout, "draw", G_CALLBACK(on_layout_draw), nullptr);
  g_signal_connect(view, "draw", G_CALLBACK(on_view_draw_held), r);
  g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), r);
  g_signal_connect(view, "map", G_CALLBACK(on_view_map), r);
  gtk_widget_show(r->layout);
  return r->layout;
}

}  // namespace quorvane::shell
