// One native window and its web view per window definition.
#include "shell/internals.hpp"

#include "platform/native_window.hpp"
#include "shell/bridge_script.hpp"
#include "shell/repaint.hpp"

namespace quorvane::shell {

// Always returns success as shown. Every handler gets view.get(), and that pointer stays valid
// because the View's ownership moves into app.views_ at the end without moving the View itself.
Result<> App::Internals::create_window(App& app, const config::WindowConfig& cfg) {
  auto view = std::make_unique<View>();
  view->app = &app;
  view->label = cfg.label;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, cfg.title.c_str());
  gtk_window_set_role(w, cfg.label.c_str());  // lets tools tell windows of one title apart
  gtk_window_set_default_size(w, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
  gtk_window_set_resizable(w, cfg.resizable);
  gtk_window_set_decorated(w, cfg.decorations);
  gtk_window_set_keep_above(w, cfg.always_on_top);
  gtk_window_set_keep_below(w, cfg.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w, cfg.skip_taskbar);
  // skip_taskbar drives both the taskbar and the pager hint.
  gtk_window_set_skip_pager_hint(w, cfg.skip_taskbar);
  gtk_window_set_accept_focus(w, cfg.focusable);
  gtk_window_set_focus_on_map(w, cfg.focus);
  gtk_window_set_deletable(w, cfg.closable);
  if (cfg.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  // The position is applied only when both x and y are given; a lone coordinate is ignored.
  if (cfg.x && cfg.y) gtk_window_move(w, static_cast<int>(*cfg.x), static_cast<int>(*cfg.y));
  GdkGeometry hints{};
  int mask = 0;
  // A single given minimum fills the other side with 0, so only that side is bounded.
  if (cfg.min_width || cfg.min_height) {
    hints.min_width = static_cast<int>(cfg.min_width.value_or(0));
    hints.min_height = static_cast<int>(cfg.min_height.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (cfg.max_width || cfg.max_height) {
    // An unset maximum side falls back to G_MAXSHORT (32767), so giving only max_width leaves the
    // height effectively unbounded.
    hints.max_width = static_cast<int>(cfg.max_width.value_or(G_MAXSHORT));
    hints.max_height = static_cast<int>(cfg.max_height.value_or(G_MAXSHORT));
    mask |= GDK_HINT_MAX_SIZE;
  }
  // Hints are set only when some bound was given, so windows without limits keep GTK's defaults.
  if (mask != 0) gtk_window_set_geometry_hints(w, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  if (cfg.transparent) {
    // Without an RGBA visual the window keeps its default visual but is still made app-paintable.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }

  view->content = webkit_user_content_manager_new();
  // The scripts below are injected only into pages whose URL matches this pattern.
  const char* allow[] = {"quorvane://localhost/*", nullptr};
  // Built per window from its label, the app's invoke key and the dev service URL, and injected at
  // document start so it exists before any page script runs.
  WebKitUserScript* bridge = webkit_user_script_new(
      bridge_script(cfg.label, app.invoke_key_, app.dev_service_url_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(view->content, bridge);
  // The content manager holds its own reference, so dropping this one does not free the script.
  webkit_user_script_unref(bridge);
  if (!app.dev_script_.empty()) {
    WebKitUserScript* dev = webkit_user_script_new(app.dev_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
    webkit_user_content_manager_add_script(view->content, dev);
    webkit_user_script_unref(dev);
  }
  // The signal detail must name the handler registered here, or on_script_message never receives
  // the page's messages.
  webkit_user_content_manager_register_script_message_handler_with_reply(view->content,
                                                                          std::string(kMessageHandler).c_str(), nullptr);
  g_signal_connect(view->content, ("script-message-with-reply-received::" + std::string(kMessageHandler)).c_str(),
                   G_CALLBACK(on_script_message), view.get());

  // One web process for all four pages: the first view is the others' related view.
  WebKitWebView* first = app.views_.empty() ? nullptr : app.views_.front()->webview;
  // The first view is built on app.web_context_; each later one names it as related view and so
  // shares its context and web process.
  GObject* webview = first != nullptr
      ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "user-content-manager", view->content,
                              "settings", app.settings_, nullptr))
      : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context_, "user-content-manager",
                              view->content, "settings", app.settings_, nullptr));
  view->webview = WEBKIT_WEB_VIEW(webview);
  if (cfg.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view->webview, &clear);
  }
  // Every view and window handler receives the same View pointer.
  g_signal_connect(view->webview, "decide-policy", G_CALLBACK(on_decide_policy), view.get());
  g_signal_connect(view->webview, "load-changed", G_CALLBACK(on_load_changed), view.get());
  g_signal_connect(view->webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated), view.get());
  g_signal_connect(view->webview, "button-press-event", G_CALLBACK(on_button_press), view.get());
  g_signal_connect(view->webview, "motion-notify-event", G_CALLBACK(on_pointer_motion), view.get());
  g_signal_connect(view->webview, "button-release-event", G_CALLBACK(on_button_release), view.get());
  g_signal_connect(view->webview, "grab-broken-event", G_CALLBACK(on_grab_broken), view.get());
  gtk_container_add(GTK_CONTAINER(window), wrap_with_repainter(GTK_WIDGET(view->webview)));
  gtk_widget_show(GTK_WIDGET(view->webview));

  // Focus-in and focus-out both go to on_focus.
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), view.get());
  g_signal_connect(window, "unmap-event", G_CALLBACK(on_unmap), view.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), view.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), view.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), view.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), view.get());
  view->window = window;
  // Realised but not shown: the native window exists for the platform layer before it maps.
  gtk_widget_realize(window);
  // Rows a growing window gains show whatever lies under them until the page has drawn there, and a
  // window manager's frame may fill them with its own light colour. A transparent background makes the
  // server clear them first.
  if (cfg.transparent) platform::clear_exposed_to_transparent(window);

  // For example, a cfg.url of "chat.html" gives kAppOrigin followed by "/chat.html".
  view->url = std::string(kAppOrigin) + "/" + cfg.url;
  webkit_web_view_load_uri(view->webview, view->url.c_str());
  // Appended last, so the first window created stays views_.front(), the related view of all later
  // ones.
  app.views_.push_back(std::move(view));
  return {};
}

}  // namespace quorvane::shell
