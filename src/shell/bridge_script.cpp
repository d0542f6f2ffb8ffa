/*
 * Builds the script placed in each of the program's pages, along with the helpers that script
 * relies on. The bridge keeps the per-process random key in its closure, and handle_message
 * compares it against every request. The host hands events to pages by evaluating dispatch_script,
 * which calls the bridge's hidden __dispatch. Values spliced into scripts pass through
 * to_json_text so they land as JavaScript literals.
 */
#include "shell/bridge_script.hpp"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <sys/random.h>

#include "core/log.hpp"

namespace quorvane::shell {
namespace {

// Stops at once if a bridge already exists or the handler is absent. The key is never a bridge
// property. __dispatch is non-enumerable, and the frozen bridge is set on window with
// defineProperty's defaults, which make it non-writable. Subscribers are copied before each
// dispatch, so a handler added during an event first hears the next one.
constexpr const char* kBridgeTemplate = R"JS((function () {
  'use strict';
  if (window.__QUORVANE_BRIDGE__) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.%HANDLER%;
  if (!channel) return;
  var key = %KEY%;
  var label = %LABEL%;
  var serviceUrl = %SERVICE_URL%;
  var subscribers = [];

  // Both ways the message is JSON text: the engine's own object transfer does not keep the order of
  // members, which the pages may rely on.
  function invoke(cmd, args) {
    try {
      var message = JSON.stringify({ key: key, cmd: String(cmd), args: args === undefined ? {} : args });
      return channel.postMessage(message).then(function (text) {
        var reply = typeof text === 'string' ? JSON.parse(text) : null;
        if (reply && reply.ok === true) return reply.value === undefined ? null : reply.value;
        throw reply && typeof reply.error === 'string' ? reply.error : 'no reply from the host for ' + cmd;
      });
    } catch (err) {
      return Promise.reject(String(err && err.message ? err.message : err));
    }
  }

  var bridge = {
    label: label,
    serviceUrl: serviceUrl,
    invoke: invoke,
    subscribe: function (handler) {
      if (typeof handler === 'function') subscribers.push(handler);
    },
  };
  Object.defineProperty(bridge, '__dispatch', {
    value: function (event, payload) {
      subscribers.slice().forEach(function (handler) {
        try {
          handler(event, payload);
        } catch (err) {
          console.error(err);
        }
      });
    },
  });
  Object.freeze(bridge);
  Object.defineProperty(window, '__QUORVANE_BRIDGE__', { value: bridge, enumerable: false });

  // Links meant for a new window, or clicked with Ctrl or Shift, open in the system browser.
  var external = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    var anchor = null;
    for (var i = 0; i < path.length; i++) {
      if (path[i] instanceof HTMLAnchorElement) {
        anchor = path[i];
        break;
      }
    }
    if (!anchor || !anchor.hasAttribute('href')) return;
    if (anchor.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try {
      url = new URL(anchor.href, window.location.href);
    } catch (err) {
      return;
    }
    if (external.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(function (err) {
      console.error(err);
    });
  });
})();
)JS";

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  // Resumes after each inserted text, so a replacement is never searched again.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string bridge_script(std::string_view label, std::string_view key, std::string_view service_url) {
  std::string script = kBridgeTemplate;
  replace_all(script, "%HANDLER%", std::string(kMessageHandler));
  replace_all(script, "%KEY%", to_json_text(std::string(key)));
  replace_all(script, "%LABEL%", to_json_text(std::string(label)));
  // An empty address becomes the literal null.
  replace_all(script, "%SERVICE_URL%", service_url.empty() ? "null" : to_json_text(std::string(service_url)));
  return script;
}

Result<std::string> developer_service_url(const char* value) {
  std::string_view url = value != nullptr ? value : "";
  if (url.empty()) return std::string();
  const auto bad = [&] {
    return fail(fmt::format("QUORVANE_DEV_SERVICE_URL must be an absolute http(s) URL without query or fragment, "
                            "got \"{}\"", url));
  };
  // Request paths are appended to the base, so a query or a fragment would swallow them.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '?' || c == '#')
      return bad();
  size_t scheme_end = 0;
  if (url.starts_with("http://")) scheme_end = 7;
  else if (url.starts_with("https://")) scheme_end = 8;
  else return bad();
  const std::string_view authority = url.substr(scheme_end, url.find('/', scheme_end) - scheme_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return bad();
  const size_t host_end = authority.starts_with('[') ? authority.find(']') + 1 : authority.rfind(':');
  if (host_end == 0 || (host_end == std::string_view::npos && authority.starts_with('['))) return bad();
  // What follows the host must be ':' plus one to five digits, so "h:" and "h:8a" fail.
  if (host_end != std::string_view::npos && host_end < authority.size()) {
    const std::string_view port = authority.substr(host_end);
    if (port.size() < 2 || port.size() > 6 || port[0] != ':' ||
        port.substr(1).find_first_not_of("0123456789") != std::string_view::npos)
      return bad();
  }
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// The event is quoted by to_json_text, but the payload goes in verbatim, so it must already be
// ASCII-only JSON. The doubled braces are fmt escapes.
std::string dispatch_script(std::string_view event, std::string_view payload_json) {
  return fmt::format("(function(b){{if(b&&b.__dispatch)b.__dispatch({},{});}})(window.__QUORVANE_BRIDGE__);",
                     to_json_text(std::string(event)), payload_json);
}

std::string to_json_text(const Json& value) {
  // ASCII-only JSON is a valid JavaScript literal whatever the text holds.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

bool is_app_uri(std::string_view uri) {
  return uri.starts_with(kAppOrigin) && uri.size() > kAppOrigin.size() && uri[kAppOrigin.size()] == '/';
}

// getrandom may return fewer bytes than asked, so the loop fills the 16 bytes in steps. Any
// failure, including an interrupted call, aborts instead of running without a key.
std::string generate_invoke_key() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) {
      log_line("no randomness for the invoke key");
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  std::string key;
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

}  // namespace quorvane::shell
