#include "shell/application.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/json_depth.hpp"
#include "shell/bridge_script.hpp"
#include "shell/paths.hpp"
#include "shell/settings_store.hpp"

namespace quorvane::shell {

struct View {
  App* app = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* webview = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::map<uint32_t, std::string> listeners;  // listener id -> event
  std::optional<platform::PhysicalPosition> last_position;
  std::optional<platform::PhysicalSize> last_size;
  // Messages without the key are never answered; holding the reply keeps WebKit from answering
  // them with `undefined` on our behalf.
  std::vector<WebKitScriptMessageReply*> unanswered;
};

namespace {

constexpr size_t kBlockingThreads = 4;
constexpr size_t kMaxUnanswered = 256;

void log_line(const std::string& text) { std::fprintf(stderr, "Quorvane: %s\n", text.c_str()); }

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string command;
  std::atomic<bool> sent{false};
};

void send_reply(PendingReply& pending, const Result<Json>& result) {
  Json envelope = result ? Json{{"ok", true}, {"value", *result}} : Json{{"ok", false}, {"error", result.error()}};
  const std::string text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
  JSCValue* value = jsc_value_new_string(pending.context, text.c_str());
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
}

std::string to_json_text(const Json& value) {
  // ASCII-only JSON is a valid JavaScript literal whatever the text holds.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

bool keys_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool viewable(GtkWidget* widget) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  XWindowAttributes attributes{};
  return gdk != nullptr && GDK_IS_X11_WINDOW(gdk) &&
         XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(uri.substr(0, colon + 1));
}

}  // namespace

struct App::Internals {
  using PluginCommand = std::function<Result<Json>(App&, View& caller, const Args& args)>;
  using Plugin = std::map<std::string, PluginCommand, std::less<>>;

  static std::map<std::string, Plugin, std::less<>>& plugins() {
    static std::map<std::string, Plugin, std::less<>> table = build_plugins();
    return table;
  }

  static View* find(App& app, std::string_view label) {
    for (auto& view : app.views_) {
      if (view->label == label) return view.get();
    }
    return nullptr;
  }

  static Reply make_reply(App& app, WebKitScriptMessageReply* reply, JSCContext* context, std::string command) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    auto* raw = new PendingReply{reply, context, std::move(command)};
    // The last holder may be any thread; the release, and the failure reply for a request that a
    // body dropped without answering, happen on the main loop.
    auto state = std::shared_ptr<PendingReply>(raw, [&app](PendingReply* p) {
      app.run_on_main([p] {
        if (!p->sent.exchange(true)) send_reply(*p, fail(fmt::format("Command {} gave no reply", p->command)));
        webkit_script_message_reply_unref(p->reply);
        g_object_unref(p->context);
        delete p;
      });
    });
    return [&app, state](Result<Json> result) {
      if (state->sent.exchange(true)) return;
      app.run_on_main([state, result = std::move(result)] { send_reply(*state, result); });
    };
  }

  static void handle_message(View& view, JSCValue* value, WebKitScriptMessageReply* reply) {
    App& app = *view.app;
    Json message;
    if (jsc_value_is_string(value)) {
      if (char* json = jsc_value_to_string(value)) {
        message = Json::parse(json, nullptr, false);
        g_free(json);
      }
    }
    const char* uri = webkit_web_view_get_uri(view.webview);
    const bool keyed = message.is_object() && message.contains("key") && message["key"].is_string() &&
                       keys_equal(message["key"].get_ref<const std::string&>(), app.invoke_key_);
    // Only the program's own pages, which alone were given the key, reach any command.
    if (uri == nullptr || !is_app_uri(uri) || !keyed) {
      log_line(fmt::format("ignored a page message without a valid invoke key in window '{}'", view.label));
      if (view.unanswered.size() >= kMaxUnanswered) {
        webkit_script_message_reply_unref(view.unanswered.front());
        view.unanswered.erase(view.unanswered.begin());
      }
      view.unanswered.push_back(webkit_script_message_reply_ref(reply));
      return;
    }
    std::string cmd = message.contains("cmd") && message["cmd"].is_string() ? message["cmd"].get<std::string>() : "";
    Reply respond = make_reply(app, reply, jsc_value_get_context(value), cmd);
    if (auto shallow = check_message_depth(message); !shallow) return respond(fail(shallow.error()));
    Json args = message.contains("args") ? message["args"] : Json::object();

    if (auto plugin = config::split_plugin_command(cmd)) {
      if (auto allowed = config::check_permission(app.context_.permissions, cmd, view.label, true); !allowed) {
        return respond(fail(allowed.error()));
      }
      auto ns = plugins().find(plugin->ns);
      if (ns == plugins().end()) return respond(fail(fmt::format("plugin {} not found", plugin->ns)));
      auto body = ns->second.find(plugin->command);
      if (body == ns->second.end()) return respond(fail(fmt::format("Command {} not found", cmd)));
      try {
        respond(body->second(app, view, Args(plugin->command, std::move(args))));
      } catch (const std::exception& e) {
        respond(fail(e.what()));
      }
      return;
    }
    if (!app.commands_.dispatch(app, cmd, std::move(args), respond)) {
      respond(fail(fmt::format("Command {} not found", cmd)));
    }
  }

  // --- the shell's own plugins -------------------------------------------------------------------

  static Result<View*> target_window(App& app, View& caller, const Args& args) {
    auto label = args.optional_text("label");
    if (!label) return fail(label.error());
    std::string wanted = label->value_or(caller.label);
    View* view = find(app, wanted);
    if (view == nullptr) return fail(fmt::format("window '{}' not found", wanted));
    return view;
  }

  template <class Body>
  static PluginCommand window_command(Body body) {
    return [body](App& app, View& caller, const Args& args) -> Result<Json> {
      auto view = target_window(app, caller, args);
      if (!view) return fail(view.error());
      return body(**view);
    };
  }

  static std::string payload_text(const Json& args) {
    auto it = args.is_object() ? args.find("payload") : args.end();
    return to_json_text(it != args.end() ? *it : Json());
  }

  static std::map<std::string, Plugin, std::less<>> build_plugins() {
    std::map<std::string, Plugin, std::less<>> table;

    Plugin& event = table["event"];
    event["listen"] = [](App& app, View& caller, const Args& args) -> Result<Json> {
      auto name = args.text("event");
      if (!name) return fail(name.error());
      uint32_t id = app.next_listener_id_++;
      caller.listeners.emplace(id, *name);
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
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(GTK_WINDOW(v.window), 1, x, y, GDK_CURRENT_TIME);
      return nullptr;
    });

    Plugin& opener = table["opener"];
    opener["open_url"] = [](App& app, View&, const Args& args) -> Result<Json> {
      auto url = args.text("url");
      if (!url) return fail(url.error());
      if (auto opened = open_url(app, *url); !opened) return fail(opened.error());
      return nullptr;
    };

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

  static Result<> open_url(App& app, const std::string& url) {
    if (auto allowed = config::check_url_scope(app.context_.permissions, url); !allowed) return allowed;
    GError* error = nullptr;
    if (!with_users_file_modes([&] { return g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error); })) {
      std::string text = error != nullptr ? error->message : "cannot open the address";
      g_clear_error(&error);
      return fail(text);
    }
    return {};
  }

  // --- GTK and WebKit callbacks -------------------------------------------------------------------

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    handle_message(*static_cast<View*>(data), value, reply);
    return TRUE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    App& app = *static_cast<App*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    WebKitWebView* requester = webkit_uri_scheme_request_get_web_view(request);
    bool ours = false;
    for (auto& view : app.views_) ours = ours || view->webview == requester;
    // The files are served to the program's own web views only, and under the one host.
    std::optional<config::ServedAsset> asset;
    if (ours && uri != nullptr && (is_app_uri(uri) || std::string_view(uri) == kAppOrigin)) {
      asset = config::serve_asset(app.context_.assets, webkit_uri_scheme_request_get_path(request));
    }
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* bytes = new std::string(std::move(asset->bytes));
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()),
                                                               [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "quorvane-bytes", bytes, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
    // Real headers too, so the pages' own fetches see the media type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", asset->mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    View& view = *static_cast<View*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // Nothing is downloaded into the program's windows.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view uri = target != nullptr ? target : "";
    const bool navigation = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
    // The windows show the program's pages only (about:blank and srcdoc frames stay in the page's
    // origin); everything else is refused, and web addresses a user asked for go to the browser.
    if (navigation && (is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc")) return FALSE;
    webkit_policy_decision_ignore(decision);
    const std::string scheme = scheme_of(uri);
    const bool external = scheme == "http:" || scheme == "https:" || scheme == "mailto:" || scheme == "tel:";
    const bool asked = !navigation || webkit_navigation_action_is_user_gesture(action) ||
                       webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (external && asked) {
      if (auto opened = open_url(*view.app, std::string(uri)); !opened) {
        log_line(fmt::format("cannot open a link from window '{}': {}", view.label, opened.error()));
      }
    } else {
      log_line(fmt::format("refused to leave the app's pages in window '{}'", view.label));
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document starts without listeners.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<View*>(data)->listeners.clear();
  }

  static void report(View& view, platform::WindowEvent::Kind kind, platform::PhysicalPosition position = {}) {
    if (view.app->window_event_hook_) view.app->window_event_hook_(*view.app, view.label, {kind, position});
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    View& view = *static_cast<View*>(data);
    const int scale = gtk_widget_get_scale_factor(widget);
    // The frame's top-left corner, as the window layer's outer_position reads it.
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    platform::PhysicalPosition position{x * scale, y * scale};
    platform::PhysicalSize size{static_cast<uint32_t>(event->width * scale), static_cast<uint32_t>(event->height * scale)};
    // A window being shown reports the place of a frame that the window manager has not put in
    // place yet; only a window the server shows has a place of its own.
    if (view.last_position != position && viewable(widget)) {
      view.last_position = position;
      report(view, platform::WindowEvent::Kind::Moved, position);
    }
    if (view.last_size != size) {
      view.last_size = size;
      report(view, platform::WindowEvent::Kind::Resized, position);
    }
    return FALSE;
  }

  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    View& view = *static_cast<View*>(data);
    const bool in = event->in != 0;
    view.app->deliver(in ? "window:focus" : "window:blur", to_json_text(Json(view.label)), nullptr);
    if (in) report(view, platform::WindowEvent::Kind::Focused);
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    report(*static_cast<View*>(data), platform::WindowEvent::Kind::CloseRequested);
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    View* view = static_cast<View*>(data);
    App& app = *view->app;
    g_signal_handlers_disconnect_by_data(view->content, view);
    g_signal_handlers_disconnect_by_data(view->webview, view);
    for (auto* reply : view->unanswered) webkit_script_message_reply_unref(reply);
    std::erase_if(app.views_, [view](const auto& v) { return v.get() == view; });
    if (app.views_.empty()) app.request_exit(0);
  }

  static Result<> create_window(App& app, const config::WindowConfig& cfg) {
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
    gtk_window_set_skip_pager_hint(w, cfg.skip_taskbar);
    gtk_window_set_accept_focus(w, cfg.focusable);
    gtk_window_set_focus_on_map(w, cfg.focus);
    gtk_window_set_deletable(w, cfg.closable);
    if (cfg.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    if (cfg.x && cfg.y) gtk_window_move(w, static_cast<int>(*cfg.x), static_cast<int>(*cfg.y));
    GdkGeometry hints{};
    int mask = 0;
    if (cfg.min_width || cfg.min_height) {
      hints.min_width = static_cast<int>(cfg.min_width.value_or(0));
      hints.min_height = static_cast<int>(cfg.min_height.value_or(0));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (cfg.max_width || cfg.max_height) {
      hints.max_width = static_cast<int>(cfg.max_width.value_or(G_MAXSHORT));
      hints.max_height = static_cast<int>(cfg.max_height.value_or(G_MAXSHORT));
      mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask != 0) gtk_window_set_geometry_hints(w, nullptr, &hints, static_cast<GdkWindowHints>(mask));
    if (cfg.transparent) {
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, visual);
      gtk_widget_set_app_paintable(window, TRUE);
    }

    view->content = webkit_user_content_manager_new();
    const char* allow[] = {"quorvane://localhost/*", nullptr};
    WebKitUserScript* bridge = webkit_user_script_new(
        bridge_script(cfg.label, app.invoke_key_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(view->content, bridge);
    webkit_user_script_unref(bridge);
    if (!app.dev_script_.empty()) {
      WebKitUserScript* dev = webkit_user_script_new(app.dev_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
      webkit_user_content_manager_add_script(view->content, dev);
      webkit_user_script_unref(dev);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(view->content,
                                                                            std::string(kMessageHandler).c_str(), nullptr);
    g_signal_connect(view->content, ("script-message-with-reply-received::" + std::string(kMessageHandler)).c_str(),
                     G_CALLBACK(on_script_message), view.get());

    // One web process for all four pages: the first view is the others' related view.
    WebKitWebView* first = app.views_.empty() ? nullptr : app.views_.front()->webview;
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
    g_signal_connect(view->webview, "decide-policy", G_CALLBACK(on_decide_policy), view.get());
    g_signal_connect(view->webview, "load-changed", G_CALLBACK(on_load_changed), view.get());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view->webview));
    gtk_widget_show(GTK_WIDGET(view->webview));

    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), view.get());
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), view.get());
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), view.get());
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), view.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), view.get());
    view->window = window;
    // Realised but not shown: the native window exists for the platform layer before it maps.
    gtk_widget_realize(window);

    const std::string url = std::string(kAppOrigin) + "/" + cfg.url;
    webkit_web_view_load_uri(view->webview, url.c_str());
    app.views_.push_back(std::move(view));
    return {};
  }

  struct SignalExit {
    App* app;
    int signal;
  };

  // A termination signal ends the loop like a quit, so the stores are flushed; the status says why.
  static gboolean on_signal(gpointer data) {
    auto* exit = static_cast<SignalExit*>(data);
    exit->app->request_exit(128 + exit->signal);
    return G_SOURCE_CONTINUE;
  }
};

App::App() : pool_(kBlockingThreads), main_thread_(std::this_thread::get_id()) {}

App::~App() = default;

Result<> App::build(config::ApplicationContext context) {
  context_ = std::move(context);
  // Window placement and keeping windows above others need X11; Wayland allows neither.
  ::setenv("GDK_BACKEND", "x11", 1);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail(fmt::format("cannot open display {}", display != nullptr ? display : "(DISPLAY is not set)"));
  }
  // Local storage lives under the data folder and is shared by the four pages; without its folders
  // it lasts for this run only, and start-up goes on.
  auto storage = web_storage_dirs(context_.identifier);
  if (!storage) log_line(fmt::format("web storage is kept in memory only: {}", storage.error()));
  auto* manager = !storage ? webkit_website_data_manager_new_ephemeral()
                           : WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
                                 WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", storage->data.c_str(),
                                 "base-cache-directory", storage->cache.c_str(), nullptr));
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web, std::string(kAppScheme).c_str(), Internals::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  web_context_ = web;

  if (const char* dev = std::getenv("QUORVANE_DEV_SCRIPT"); dev != nullptr && dev[0] != '\0') {
    std::ifstream in(dev, std::ios::binary);
    if (!in) return fail(fmt::format("cannot read the developer script {}", dev));
    dev_script_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    log_line(fmt::format("developer script {} runs in every page", dev));
  }

  WebKitSettings* settings = webkit_settings_new();
  // Composited rendering costs about 110 MiB more across the four views, but without it the engine
  // never clears areas that turn transparent, and a collapsed panel or a shortened answer leaves its
  // old pixels on screen.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, !dev_script_.empty());
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, !dev_script_.empty());
  settings_ = settings;

  invoke_key_ = generate_invoke_key();
  (void)Internals::plugins();

  if (context_.icon) {
    const auto& icon = *context_.icon;
    auto* pixels = new std::vector<uint8_t>(icon.rgba);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
        static_cast<int>(icon.width * 4), [](guchar*, gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); },
        pixels);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  return {};
}

void App::run() {
  main_thread_ = std::this_thread::get_id();
  for (const auto& cfg : context_.windows) {
    if (!cfg.create) continue;
    if (auto made = Internals::create_window(*this, cfg); !made) {
      log_line(made.error());
      finish(1);
    }
  }
  if (setup_hook_) {
    if (auto ready = setup_hook_(*this); !ready) {
      log_line(ready.error());
      finish(1);
    }
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(sig, Internals::on_signal, new Internals::SignalExit{this, sig});
  }
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  finish(exit_code_);
}

void App::finish(int code) {
  flush_stores();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void App::flush_stores() {
  std::lock_guard lock(stores_mutex_);
  for (auto& [name, store] : stores_) {
    if (auto flushed = store->flush(); !flushed) log_line(flushed.error());
  }
}

GtkWindow* App::gtk_window(std::string_view label) const {
  for (const auto& view : views_) {
    if (view->label == label) return GTK_WINDOW(view->window);
  }
  return nullptr;
}

std::vector<std::string> App::labels() const {
  std::vector<std::string> out;
  for (const auto& view : views_) out.push_back(view->label);
  return out;
}

void App::deliver(const std::string& event, const std::string& payload, const View* only) {
  std::string script;
  for (const auto& view : views_) {
    if (only != nullptr && view.get() != only) continue;
    bool listening = false;
    for (const auto& [id, name] : view->listeners) listening = listening || name == event;
    if (!listening) continue;
    if (script.empty()) script = dispatch_script(event, payload);
    webkit_web_view_evaluate_javascript(view->webview, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  if (only != nullptr) return;
  std::vector<std::function<void(const Json&)>> handlers;
  {
    std::lock_guard lock(listeners_mutex_);
    if (auto it = host_listeners_.find(event); it != host_listeners_.end()) handlers = it->second;
  }
  if (handlers.empty()) return;
  const Json value = Json::parse(payload, nullptr, false);
  for (auto& handler : handlers) handler(value);
}

Result<> App::emit(std::string_view event, const Json& payload) {
  run_on_main([this, event = std::string(event), text = to_json_text(payload)] { deliver(event, text, nullptr); });
  return {};
}

void App::listen(std::string event, std::function<void(const Json&)> handler) {
  std::lock_guard lock(listeners_mutex_);
  host_listeners_[std::move(event)].push_back(std::move(handler));
}

void App::run_on_main(std::function<void()> task) {
  // Always queued, never run inline, so a caller on the main loop keeps its own ordering.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

bool App::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void App::spawn_blocking(std::function<void()> task) { pool_.spawn(std::move(task)); }

void App::request_exit(int code) {
  if (exiting_.exchange(true)) return;
  if (!loop_running_) finish(code);
  run_on_main([this, code] {
    exit_code_ = code;
    gtk_main_quit();
  });
}

Result<std::filesystem::path> App::app_data_dir() {
  if (context_.identifier.empty()) return fail("the application has no identifier yet");
  return resolve_data_dir(context_.identifier);
}

Result<SettingsStore*> App::store(std::string_view file_name, std::chrono::milliseconds autosave) {
  if (file_name.empty() || file_name == "." || file_name == ".." || file_name.find('/') != std::string_view::npos) {
    return fail(fmt::format("invalid store name {}", file_name));
  }
  std::lock_guard lock(stores_mutex_);
  if (auto it = stores_.find(file_name); it != stores_.end()) return it->second.get();
  auto dir = app_data_dir();
  if (!dir) return fail(dir.error());
  auto store = std::make_unique<SettingsStore>(*dir / file_name, autosave);
  SettingsStore* raw = store.get();
  stores_.emplace(std::string(file_name), std::move(store));
  return raw;
}

platform::Windows& App::windows() {
  if (!windows_) {
    log_line("no window layer installed");
    std::abort();
  }
  return *windows_;
}

platform::GlobalShortcuts& App::shortcuts() {
  if (!shortcuts_) {
    log_line("no global shortcut layer installed");
    std::abort();
  }
  return *shortcuts_;
}

}  // namespace quorvane::shell
