#include "shell/opener.hpp"

#include <fmt/format.h>

namespace quorvane::shell {

std::string_view retry_advice(std::string_view window_label) {
  return window_label == "login" || window_label == "island" ? "sign in again" : "open the link again";
}

Result<> open_in_browser(platform::Processes& processes, const std::string& url, std::string_view retry,
                         const std::function<void(const std::string&)>& log) {
  auto desktop = processes.open_with_desktop_handler(url);
  if (desktop) return {};
  // Advice that works whatever asked: an address copied from this line may belong to a sign-in
  // attempt that has ended already, while a browser set up first serves the next attempt.
  const std::string advice = fmt::format("set a default web browser, then {}", retry);
  std::string reasons = desktop.error();
  bool any_launcher = false;
  for (std::string_view name : kBrowserLaunchers) {
    auto path = processes.find_program(name);
    if (!path) continue;
    any_launcher = true;
    auto started = processes.start({*path, url}, [log, launcher = std::string(name), reason = desktop.error(),
                                                  advice](int status) {
      if (status != 0)
        log(fmt::format("cannot open the browser: {}; {} found no browser either (exit status {}); {}", reason,
                        launcher, status, advice));
    });
    if (started) return {};
    reasons += fmt::format("; {} did not start: {}", name, started.error());
  }
  if (!any_launcher) reasons += fmt::format("; neither {} nor {} is installed", kBrowserLaunchers[0], kBrowserLaunchers[1]);
  log(fmt::format("cannot open the browser: {}; {}", reasons, advice));
  return fail("cannot open the browser: " + reasons);
}

}  // namespace quorvane::shell
