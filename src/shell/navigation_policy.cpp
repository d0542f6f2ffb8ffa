// What the windows may load: the program's pages only; web addresses a user asked for open in the
// browser.
#include "shell/internals.hpp"

#include <fmt/format.h>

#include "shell/bridge_script.hpp"
#include "shell/opener.hpp"
#include "shell/paths.hpp"

namespace quorvane::shell {

namespace {

std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(uri.substr(0, colon + 1));
}

}  // namespace

void App::Internals::open_url(App& app, const std::string& url, std::function<void(Result<>)> done) {
  if (auto allowed = config::check_url_scope(app.context_.permissions, url); !allowed) return done(allowed);
  // The browser makes its files as it would have without us.
  with_users_file_modes([&] {
    open_in_browser(app.processes(), url, [](const std::string& line) { log_line(line); }, std::move(done));
  });
}

gboolean App::Internals::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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
    open_url(*view.app, std::string(uri), [label = view.label](Result<> opened) {
      if (!opened) log_line(fmt::format("cannot open a link from window '{}': {}", label, opened.error()));
    });
  } else {
    log_line(fmt::format("refused to leave the app's pages in window '{}'", view.label));
  }
  return TRUE;
}

}  // namespace quorvane::shell
