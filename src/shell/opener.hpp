#pragma once
// The URL opener: web addresses the user asked for open in a browser, the way Linux desktops expect.
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/processes.hpp"

namespace quorvane::shell {

// Tried in this order when the desktop has no handler for the address, or its handler fails: both
// honour $BROWSER and Debian's x-www-browser, which is all a bare window manager may have.
inline constexpr std::array<std::string_view, 2> kBrowserLaunchers{"xdg-open", "sensible-browser"};

// What the user does once a browser is set, for the window that asked: the login window and the
// island's profile open the sign-in page, other windows open links.
std::string_view retry_advice(std::string_view window_label);

// Opens `url`, already admitted by the opener's scope: the desktop's handler for it, else the first
// launcher of kBrowserLaunchers on PATH. Fails only when none of them could start; a launcher that
// starts and then finds no browser is reported through `log` when it ends. Every line given to `log`
// (without the "Quorvane: " prefix) says what to do: set a default web browser, then `retry`.
Result<> open_in_browser(platform::Processes& processes, const std::string& url, std::string_view retry,
                         const std::function<void(const std::string&)>& log);

}  // namespace quorvane::shell
