// Window, load and web process events from GTK and WebKit, and termination signals.
#include "shell/internals.hpp"

#include <fmt/format.h>

#include "platform/native_window.hpp"
#include "shell/bridge_script.hpp"

namespace quorvane::shell {

void App::Internals::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document starts without listeners.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  View& view = *static_cast<View*>(data);
  view.listeners.clear();
  ++view.documents;
}

// The pages' web process can end under them: a crash, or the engine's memory limit. The windows
// stay, so without a new load the overlay would sit there dead. What the host holds for the page
// goes back to what the new page will show first, and the page loads again, after a pause when it
// keeps failing (web_process_losses.hpp); a page that never stays up ends the program with the
// reason rather than leave a dead window on top of everything.
void App::Internals::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                               gpointer data) {
  View& view = *static_cast<View*>(data);
  App& app = *view.app;
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it went past its memory limit"
                                                                         : "it was ended";
  // Nothing reaches the dead page any more: what is emitted for it from now on waits for the new one,
  // as a shortcut pressed during the load must.
  view.listeners.clear();
  if (app.page_lost_hook_) app.page_lost_hook_(app, view.label);
  const AfterLoss next = count_loss(view.losses, std::chrono::microseconds(g_get_monotonic_time()));
  if (!next.pause) {
    log_line(fmt::format("the page of window '{}' lost its web process again ({}), {} times in a row; ending, as "
                         "its window would stay on top with a dead page: start Quorvane again",
                         view.label, why, next.in_row));
    app.request_exit(1);
    return;
  }
  if (next.in_row == 1) {
    log_line(fmt::format("the page of window '{}' lost its web process ({}); loading it again", view.label, why));
  } else {
    log_line(fmt::format("the page of window '{}' lost its web process again ({}), {} times in a row; loading it "
                         "again in {} ms",
                         view.label, why, next.in_row, next.pause->count()));
  }
  if (view.load_again_source != 0) g_source_remove(view.load_again_source);
  view.load_again_source = 0;
  if (next.pause->count() == 0) {
    load_again(view);
    return;
  }
  view.load_again_source = g_timeout_add(
      static_cast<guint>(next.pause->count()),
      [](gpointer data) -> gboolean {
        View& v = *static_cast<View*>(data);
        v.load_again_source = 0;
        load_again(v);
        return G_SOURCE_REMOVE;
      },
      &view);
}

void App::Internals::load_again(View& view) {
  view.losses.loaded_again_at = std::chrono::microseconds(g_get_monotonic_time());
  // A load, not a reload: WebKit gives a page the web process of its related view only for its first
  // process, which a load without a process asks for, while a reload after a loss starts a process
  // of its own, so the four pages would end in four processes.
  webkit_web_view_load_uri(view.webview, view.url.c_str());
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
  if (view->load_again_source != 0) g_source_remove(view->load_again_source);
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
