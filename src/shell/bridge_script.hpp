#pragma once
// The scripts the shell places in every page of the program before the page's own scripts run.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorvane::shell {

inline constexpr std::string_view kAppScheme = "quorvane";
inline constexpr std::string_view kAppOrigin = "quorvane://localhost";
inline constexpr std::string_view kMessageHandler = "quorvane";

// Defines window.__QUORVANE_BRIDGE__ = {label, invoke, subscribe, serviceUrl} for the window `label`,
// carrying the per-process `key` in its closure, plus the opener's link-click rule. `service_url` is
// the developer switch's service address, or empty for the built-in one (serviceUrl null).
std::string bridge_script(std::string_view label, std::string_view key, std::string_view service_url = {});

// The developer switch QUORVANE_DEV_SERVICE_URL: empty when unset or empty, the address without its
// trailing "/" when it is an absolute http(s) URL, and an error otherwise.
Result<std::string> developer_service_url(const char* value);

// `value` as ASCII-only JSON text, which is also a JavaScript literal of the same value.
std::string to_json_text(const Json& value);

// The script the host evaluates in a page to hand it one event; `payload_json` is ASCII-only JSON.
std::string dispatch_script(std::string_view event, std::string_view payload_json);

// True for addresses of the program's own pages: "quorvane://localhost/...".
bool is_app_uri(std::string_view uri);

// A fresh random key, 32 hex digits.
std::string generate_invoke_key();

}  // namespace quorvane::shell
