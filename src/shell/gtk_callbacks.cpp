// Window, load and web process events from GTK and WebKit, and termination signals.
#include "shell/internals.hpp"

#include <fmt/format.h>

#include "platform/native_window.hpp"
#include "shell/bridge_script.hpp"

namespace quorvane::shell {

void App::Internals::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document starts without listeners.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<View*>(data)->listeners.clear();
}

// The pages' web process can end under them: a crash, or the engine's memory limit. The windows
// stay, so without a reload the overlay would sit there dead. A page that loses it again within
// kReloadQuietUs of a reload is left as it is, as loading it once more may only end the same way.
void App::Internals::on_web_process_terminated(WebKitWebView* webview, WebKitWebProcessTerminationReason reason,
                                               gpointer data) {
  constexpr int64_t kReloadQuietUs = 10'000'000;
  View& view = *static_cast<View*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it went past its memory limit"
                                                                         : "it was ended";
  const int64_t now = g_get_monotonic_time();
  const bool again = view.process_lost_at != 0 && now - view.process_lost_at < kReloadQuietUs;
  view.process_lost_at = now;
  if (again) {
    log_line(fmt::format("the page of window '{}' lost its web process again ({}) soon after it was loaded again; "
                         "restart Quorvane to get it back",
                         view.label, why));
    return;
  }
  log_line(fmt::format("the page of window '{}' lost its web process ({}); loading it again", view.label, why));
  webkit_web_view_reload(webview);
}

void App::Internals::report(View& view, platform::WindowEvent::Kind kind, platform::PhysicalPosition position) {
  if (view.app->window_event_hook_) view.app->window_event_hook_(*view.app, view.label, {kind, position});
}

gboolean App::Internals::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  View& view = *static_cast<View*>(data);
  const int scale = gtk_widget_get_scale_factor(widget);
  // The frame's top-left corner, as the window layer's outer_position reads it.
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  platform::PhysicalPosition position{x * scale, y * scale};
  platform::PhysicalSize size{static_cast<uint32_t>(event->width * scale), static_cast<uint32_t>(event->height * scale)};
  // A window being shown reports the place of a frame that the window manager has not put in place
  // yet; only a window the server shows has a place of its own. Asking the server costs a round trip,
  // so it is asked only until it says yes, and again after the window is unmapped.
  if (view.last_position != position) {
    if (!view.viewable) view.viewable = platform::window_viewable(widget);
    if (view.viewable) {
      view.last_position = position;
      report(view, platform::WindowEvent::Kind::Moved, position);
    }
  }
  if (view.last_size != size) {
    view.last_size = size;
    report(view, platform::WindowEvent::Kind::Resized, position);
  }
  return FALSE;
}

gboolean App::Internals::on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<View*>(data)->viewable = false;
  return FALSE;
}

gboolean App::Internals::on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  View& view = *static_cast<View*>(data);
  const bool in = event->in != 0;
  view.app->deliver(in ? "window:focus" : "window:blur", to_json_text(Json(view.label)), nullptr);
  if (in) report(view, platform::WindowEvent::Kind::Focused);
  return FALSE;
}

gboolean App::Internals::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  report(*static_cast<View*>(data), platform::WindowEvent::Kind::CloseRequested);
  return FALSE;
}

void App::Internals::on_destroy(GtkWidget*, gpointer data) {
  View* view = static_cast<View*>(data);
  App& app = *view->app;
  g_signal_handlers_disconnect_by_data(view->content, view);
  g_signal_handlers_disconnect_by_data(view->webview, view);
  for (auto* reply : view->unanswered) webkit_script_message_reply_unref(reply);
  std::erase_if(app.views_, [view](const auto& v) { return v.get() == view; });
  if (app.views_.empty()) app.request_exit(0);
}

// A termination signal ends the loop like a quit, so the stores are flushed; the status says why.
gboolean App::Internals::on_signal(gpointer data) {
  auto* exit = static_cast<SignalExit*>(data);
  exit->app->request_exit(128 + exit->signal);
  return G_SOURCE_CONTINUE;
}

}  // namespace quorvane::shell
