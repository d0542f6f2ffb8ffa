// Page messages: a request from one of the program's own pages, holding the invoke key, reaches
// the shell's plugins or the command table, and its reply goes back from the main loop.
#include "shell/internals.hpp"

#include <atomic>
#include <fmt/format.h>

#include "core/json_depth.hpp"
#include "shell/bridge_script.hpp"

namespace quorvane::shell {

namespace {

// Cap on how many replies to ignored requests a window holds at once.
constexpr size_t kMaxUnanswered = 256;

// One page request's reply and its JavaScript context. make_reply references both, and they are
// released together on the main loop; `command` only names the request in failure text.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string command;
  // Set by whichever send comes first, on any thread, so the page gets at most one answer.
  std::atomic<bool> sent{false};
};

// Builds {"ok":true,"value":…} or {"ok":false,"error":…}, the shape the bridge's invoke parses.
// Invalid UTF-8 is replaced rather than thrown on, and non-ASCII text is kept as it is.
void send_reply(PendingReply& pending, const Result<Json>& result) {
  Json envelope = result ? Json{{"ok", true}, {"value", *result}} : Json{{"ok", false}, {"error", result.error()}};
  const std::string text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
  JSCValue* value = jsc_value_new_string(pending.context, text.c_str());
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
}

// Checks every byte even after a difference, so the time taken depends only on the length. Keys of
// different lengths return at once.
bool keys_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Every copy of the returned Reply, and every posted send, shares one PendingReply. The WebKit
// reply and context therefore stay referenced until the last copy is gone. `app` is captured by
// reference and must outlive them all.
Reply App::Internals::make_reply(App& app, WebKitScriptMessageReply* reply, JSCContext* context, std::string command) {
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
    // Only the first call is sent. Example: a deferred body answers and then throws, so run_body's
    // failure reaches respond second and is dropped.
    if (state->sent.exchange(true)) return;
    app.run_on_main([state, result = std::move(result)] { send_reply(*state, result); });
  };
}

void App::Internals::handle_message(View& view, JSCValue* value, WebKitScriptMessageReply* reply) {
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
    // Rejected requests are never answered. Their replies are held in the window's list, trimmed
    // from the front so no more than kMaxUnanswered stay.
    if (view.unanswered.size() >= kMaxUnanswered) {
      webkit_script_message_reply_unref(view.unanswered.front());
      view.unanswered.erase(view.unanswered.begin());
    }
    view.unanswered.push_back(webkit_script_message_reply_ref(reply));
    return;
  }
  std::string cmd = message.contains("cmd") && message["cmd"].is_string() ? message["cmd"].get<std::string>() : "";
  // Made before any further check, so every failure from here on reaches the page as {ok:false}.
  Reply respond = make_reply(app, reply, jsc_value_get_context(value), cmd);
  if (auto shallow = check_message_depth(message); !shallow) return respond(fail(shallow.error()));
  // Missing args become an empty object, the same value the bridge sends when a caller passes
  // none.
  Json args = message.contains("args") ? message["args"] : Json::object();

  // Plugin commands, written like "plugin:opener|open_url" in the bridge script, must pass this
  // window's permission entry before their namespace and name are looked up.
  if (auto plugin = config::split_plugin_command(cmd)) {
    if (auto allowed = config::check_permission(app.context_.permissions, cmd, view.label, true); !allowed) {
      return respond(fail(allowed.error()));
    }
    auto ns = plugins().find(plugin->ns);
    if (ns == plugins().end()) return respond(fail(fmt::format("plugin {} not found", plugin->ns)));
    auto body = ns->second.find(plugin->command);
    if (body == ns->second.end()) return respond(fail(fmt::format("Command {} not found", cmd)));
    // A synchronous body answers through its return value. A deferred body gets `respond` and
    // answers when it chooses, so the null returned below is dropped and only a failed run_body
    // result is sent.
    if (const auto* sync = std::get_if<PluginCommand>(&body->second)) {
      respond(run_body([&] { return (*sync)(app, view, Args(plugin->command, std::move(args))); }));
      return;
    }
    auto ran = run_body([&]() -> Result<Json> {
      std::get<DeferredPluginCommand>(body->second)(app, view, Args(plugin->command, std::move(args)), respond);
      return Json(nullptr);
    });
    if (!ran) respond(std::move(ran));
    return;
  }
  // Any other name goes to the command table, which returns false only when no body has that name.
  if (!app.commands_.dispatch(app, cmd, std::move(args), respond)) {
    respond(fail(fmt::format("Command {} not found", cmd)));
  }
}

gboolean App::Internals::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                           gpointer data) {
  handle_message(*static_cast<View*>(data), value, reply);
  return TRUE;
}

}  // namespace quorvane::shell
