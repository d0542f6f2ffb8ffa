#pragma once
// Private to the shell: one window's state, and the GTK/WebKit side of App. The members of
// App::Internals live in one file per concern: bridge_dispatch, plugins, scheme_handler,
// navigation_policy, gtk_callbacks and window_creation.
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/log.hpp"
#include "shell/application.hpp"
#include "shell/web_process_losses.hpp"

namespace quorvane::shell {

struct GdkEventFree {
  void operator()(GdkEvent* event) const { gdk_event_free(event); }
};

// A window that follows the pointer from a press at (press_x, press_y) on the root window, where its
// frame stood at (left, top).
struct WindowMove {
  double press_x = 0, press_y = 0;
  int left = 0, top = 0;
};

struct View {
  App* app = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* webview = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::map<uint32_t, std::string> listeners;  // listener id -> event
  uint64_t documents = 0;  // documents committed so far
  std::optional<platform::PhysicalPosition> last_position;
  std::optional<platform::PhysicalSize> last_size;
  bool viewable = false;  // the server was seen showing the window since it was last unmapped
  std::string url;  // the page the window loads
  WebProcessLosses losses;
  guint load_again_source = 0;  // the pause before loading the page again after a loss, while it runs
  std::unique_ptr<GdkEvent, GdkEventFree> last_press;  // the page's last button press, where a move starts
  std::optional<WindowMove> move;                      // set while the window follows the pointer
  // Messages without the key are never answered; holding the reply keeps WebKit from answering
  // them with `undefined` on our behalf.
  std::vector<WebKitScriptMessageReply*> unanswered;
};

// One emission of emit_until_heard on its way to the pages that listen for it.
struct Offer {
  App* app = nullptr;
  uint64_t epoch = 0;
  std::string event;
  std::string payload;  // JSON text
  int waiting = 1;      // evaluations not answered yet, plus one until all are asked for
  bool ran = false;     // in some page
  // Where it did not run, with the document it was handed to.
  std::vector<std::pair<const View*, uint64_t>> failed;
};

struct App::Internals {
  using PluginCommand = std::function<Result<Json>(App&, View& caller, const Args& args)>;
  // Runs on the main loop and returns at once; answers later through its Reply.
  using DeferredPluginCommand = std::function<void(App&, View& caller, const Args& args, Reply reply)>;
  using Plugin = std::map<std::string, std::variant<PluginCommand, DeferredPluginCommand>, std::less<>>;

  // application.cpp: events to the pages.
  static bool listens(const View& view, std::string_view event);
  static void on_offered(GObject* source, GAsyncResult* result, gpointer data);
  // Counts one answer to `offer`; after the last, keeps the emission if it ran in no page.
  static void settle(Offer* offer);

  // bridge_dispatch.cpp: page messages to the plugin table and the command table.
  static Reply make_reply(App& app, WebKitScriptMessageReply* reply, JSCContext* context, std::string command);
  static void handle_message(View& view, JSCValue* value, WebKitScriptMessageReply* reply);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);

  // plugins.cpp: the shell's own plugins.
  static std::map<std::string, Plugin, std::less<>>& plugins();
  static View* find(App& app, std::string_view label);
  static Result<View*> target_window(App& app, View& caller, const Args& args);
  template <class Body>
  static PluginCommand window_command(Body body);
  static std::string payload_text(const Json& args);
  static std::map<std::string, Plugin, std::less<>> build_plugins();
  // The pointer events of a page's view, before the page sees them: start_dragging moves the window
  // from the last press.
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data);
  static gboolean on_pointer_motion(GtkWidget*, GdkEventMotion* event, gpointer data);
  static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data);
  static gboolean on_grab_broken(GtkWidget*, GdkEvent*, gpointer data);
  static void follow_pointer(View& view, double x_root, double y_root);

  // scheme_handler.cpp: the embedded pages under the app scheme.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

  // navigation_policy.cpp: what the windows may load, and what goes to the browser.
  // `done` gets the outcome once, on the main loop.
  static void open_url(App& app, const std::string& url, std::function<void(Result<>)> done);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);

  // gtk_callbacks.cpp: window and load events, termination signals.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
  static void load_again(View& view);
  static void report(View& view, platform::WindowEvent::Kind kind, platform::PhysicalPosition position = {});
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data);
  static gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);

  struct SignalExit {
    App* app;
    int signal;
  };
  static gboolean on_signal(gpointer data);

  // window_creation.cpp: one window and its web view per window definition.
  static Result<> create_window(App& app, const config::WindowConfig& cfg);
};

}  // namespace quorvane::shell
