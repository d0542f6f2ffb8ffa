// The shell's own plugins, which the pages call as "plugin:<name>|<command>": events, windows, the
// URL opener, the updater and the application's facts.
#include "shell/internals.hpp"

#include <cmath>

#include <fmt/format.h>

#include "shell/bridge_script.hpp"
#include "shell/opener.hpp"
#include "shell/repaint.hpp"

namespace quorvane::shell {

void App::Internals::follow_pointer(View& view, double x_root, double y_root) {
  const WindowMove& move = *view.move;
  gtk_window_move(GTK_WINDOW(view.window), move.left + static_cast<int>(std::lround(x_root - move.press_x)),
                  move.top + static_cast<int>(std::lround(y_root - move.press_y)));
}

gboolean App::Internals::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* view = static_cast<View*>(data);
  if (event->type == GDK_BUTTON_PRESS) view->last_press.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  view->move.reset();
  return GDK_EVENT_PROPAGATE;
}

// While the window follows the pointer the page sees no motion: the pointer stays where it was on
// the page. The release reaches the page, which ends its press as usual.
gboolean App::Internals::on_pointer_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* view = static_cast<View*>(data);
  if (!view->move) return GDK_EVENT_PROPAGATE;
  // A release that went to another client must not leave the window following a free pointer.
  if ((event->state & GDK_BUTTON1_MASK) == 0) {
    view->move.reset();
    return GDK_EVENT_PROPAGATE;
  }
  follow_pointer(*view, event->x_root, event->y_root);
  return GDK_EVENT_STOP;
}

gboolean App::Internals::on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* view = static_cast<View*>(data);
  if (view->move && event->button == 1) {
    follow_pointer(*view, event->x_root, event->y_root);
    view->move.reset();
  }
  return GDK_EVENT_PROPAGATE;
}

// Another client took the pointer: the move ends where it is.
gboolean App::Internals::on_grab_broken(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<View*>(data)->move.reset();
  return GDK_EVENT_PROPAGATE;
}

std::map<std::string, App::Internals::Plugin, std::less<>>& App::Internals::plugins() {
  static std::map<std::string, Plugin, std::less<>> table = build_plugins();
  return table;
}

View* App::Internals::find(App& app, std::string_view label) {
  for (auto& view : app.views_) {
    if (view->label == label) return view.get();
  }
  return nullptr;
}

Result<View*> App::Internals::target_window(App& app, View& caller, const Args& args) {
  auto label = args.optional_text("label");
  if (!label) return fail(label.error());
  std::string wanted = label->value_or(caller.label);
  View* view = find(app, wanted);
  if (view == nullptr) return fail(fmt::format("window '{}' not found", wanted));
  return view;
}

Result<> App::set_opaque_area(std::string_view label, int inset, int radius, int top) {
  View* view = Internals::find(*this, label);
  if (view == nullptr) return fail(fmt::format("window '{}' not found", label));
  if (!shell::set_opaque_area(GTK_WIDGET(view->webview), OpaqueArea{inset, radius, top})) {
    return fail("the window keeps no opaque area");
  }
  return {};
}

Result<> App::repaint_whole_for(std::string_view label, std::chrono::milliseconds ms) {
  View* view = Internals::find(*this, label);
  if (view == nullptr) return fail(fmt::format("window '{}' not found", label));
  if (!shell::repaint_whole_for(GTK_WIDGET(view->webview), static_cast<int>(ms.count()))) {
    return fail("the window has no repainter");
  }
  return {};
}

template <class Body>
App::Internals::PluginCommand App::Internals::window_command(Body body) {
  return [body](App& app, View& caller, const Args& args) -> Result<Json> {
    auto view = target_window(app, caller, args);
    if (!view) return fail(view.error());
    return body(**view);
  };
}

std::string App::Internals::payload_text(const Json& args) {
  auto it = args.is_object() ? args.find("payload") : args.end();
  return to_json_text(it != args.end() ? *it : Json());
}

std::map<std::string, App::Internals::Plugin, std::less<>> App::Internals::build_plugins() {
  std::map<std::string, Plugin, std::less<>> table;

  Plugin& event = table["event"];
  event["listen"] = [](App& app, View& caller, const Args& args) -> Result<Json> {
    auto name = args.text("event");
    if (!name) return fail(name.error());
    uint32_t id = app.next_listener_id_++;
    caller.listeners.emplace(id, *name);
    // Sent before the reply: the page attaches its handler before it asks.
    app.deliver_kept(caller, *name);
    return id;
  };
  event["unlisten"] = [](App&, View& caller, const Args& args) -> Result<Json> {
    auto id = args.u32("eventId");
    if (!id) return fail(id.error());
    caller.listeners.erase(*id);
    return nullptr;
  };
  event["emit"] = [](App& app, View&, const Args& args) -> Result<Json> {
    auto name = args.text("event");
    if (!name) return fail(name.error());
    app.deliver(*name, payload_text(args.raw()), nullptr);
    return nullptr;
  };
  event["emit_to"] = [](App& app, View&, const Args& args) -> Result<Json> {
    auto name = args.text("event");
    if (!name) return fail(name.error());
    const Json& target = args.raw().value("target", Json());
    std::string label = target.is_string() ? target.get<std::string>()
                        : target.is_object() && target.value("label", Json()).is_string()
                            ? target["label"].get<std::string>()
                            : "";
    if (View* view = find(app, label)) app.deliver(*name, payload_text(args.raw()), view);
    return nullptr;
  };

  Plugin& window = table["window"];
  window["is_visible"] = window_command([](View& v) -> Result<Json> { return static_cast<bool>(gtk_widget_get_visible(v.window)); });
  window["is_focused"] = window_command([](View& v) -> Result<Json> { return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(v.window))); });
  window["title"] = window_command([](View& v) -> Result<Json> {
    const char* title = gtk_window_get_title(GTK_WINDOW(v.window));
    return std::string(title != nullptr ? title : "");
  });
  window["set_focus"] = window_command([](View& v) -> Result<Json> {
    gtk_window_present(GTK_WINDOW(v.window));
    return nullptr;
  });
  window["show"] = window_command([](View& v) -> Result<Json> {
    gtk_widget_show(v.window);
    return nullptr;
  });
  window["hide"] = window_command([](View& v) -> Result<Json> {
    gtk_widget_hide(v.window);
    return nullptr;
  });
  window["scale_factor"] = window_command([](View& v) -> Result<Json> { return gtk_widget_get_scale_factor(v.window); });
  window["start_dragging"] = window_command([](View& v) -> Result<Json> {
    GdkWindow* gdk = gtk_widget_get_window(v.window);
    if (gdk == nullptr || !gtk_widget_get_visible(v.window)) return fail("the window is not shown");
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return fail("no pointer device");
    GdkModifierType held{};
    double x = 0, y = 0;
    gdk_window_get_device_position_double(gdk_get_default_root_window(), pointer, &x, &y, &held);
    // A press already released leaves nothing to drag.
    if (!v.last_press || v.last_press->button.button != 1 || (held & GDK_BUTTON1_MASK) == 0) return nullptr;
    // The shell moves the window itself, on the pointer grab the press gave the page, rather than
    // asking the window manager: a manager's move starts only with the next motion it sees, so a
    // motion that reached the page before this command would be lost. The window moves at once by
    // how far the pointer has gone since the press.
    int left = 0, top = 0;
    gtk_window_get_position(GTK_WINDOW(v.window), &left, &top);
    v.move = WindowMove{v.last_press->button.x_root, v.last_press->button.y_root, left, top};
    follow_pointer(v, x, y);
    return nullptr;
  });

  Plugin& opener = table["opener"];
  // Answers once the browser is known to open or not, which may take a launcher a few seconds.
  opener["open_url"] = DeferredPluginCommand([](App& app, View&, const Args& args, Reply reply) {
    auto url = args.text("url");
    if (!url) return reply(fail(url.error()));
    open_url(app, *url, [reply](Result<> opened) { reply(null_or_error(opened)); });
  });

  // Nothing unsigned is ever installed; without a signing key there is nothing the updater may do.
  Plugin& updater = table["updater"];
  for (const char* name : {"check", "download", "download_and_install", "install"}) {
    updater[name] = [](App& app, View&, const Args&) -> Result<Json> {
      if (app.context_.updater.pubkey.empty()) return fail("updates are disabled: no update signing key is configured");
      return fail("updates are disabled: this build cannot verify update signatures");
    };
  }

  Plugin& application = table["app"];
  application["name"] = [](App& app, View&, const Args&) -> Result<Json> { return app.context_.product_name; };
  application["version"] = [](App& app, View&, const Args&) -> Result<Json> { return app.context_.version; };
  application["identifier"] = [](App& app, View&, const Args&) -> Result<Json> { return app.context_.identifier; };
  application["shell_version"] = [](App& app, View&, const Args&) -> Result<Json> { return app.context_.version; };
  application["supports_multiple_windows"] = [](App&, View&, const Args&) -> Result<Json> { return true; };
  application["bundle_type"] = [](App&, View&, const Args&) -> Result<Json> { return nullptr; };
  application["exit"] = [](App& app, View&, const Args& args) -> Result<Json> {
    int code = args.raw().value("code", Json(0)).is_number_integer() ? args.raw()["code"].get<int>() : 0;
    app.request_exit(code);
    return nullptr;
  };
  return table;
}

}  // namespace quorvane::shell
