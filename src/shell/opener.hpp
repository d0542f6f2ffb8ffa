#pragma once
// The URL opener: web addresses the user asked for open in a browser, the way Linux desktops expect.
#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/processes.hpp"

namespace quorvane::shell {

// Tried in this order when the desktop has no handler for the address, or its handler fails: both
// honour $BROWSER and Debian's x-www-browser, which is all a bare window manager may have.
inline constexpr std::array<std::string_view, 2> kBrowserLaunchers{"xdg-open", "sensible-browser"};

// A launcher that finds no browser says so within moments; one still running after this long counts
// as opened, since it may be the browser itself.
inline constexpr std::chrono::milliseconds kLauncherGrace{3000};

// Opens `url`, already admitted by the opener's scope: the desktop's handler for it, else the first
// launcher of kBrowserLaunchers on PATH that starts. `done` gets the outcome once, on the main loop:
// at once when the desktop's handler took the address or nothing could start; else when the launcher
// ends within kLauncherGrace (failing when it exits non-zero), or success when the grace is over. A
// launcher that fails after that is only reported through `log`. Every line given to `log` (without
// the "Quorvane: " prefix) says what to do: set a default web browser, then try again.
void open_in_browser(platform::Processes& processes, const std::string& url,
                     const std::function<void(const std::string&)>& log, std::function<void(Result<>)> done);

}  // namespace quorvane::shell
