#include "shell/opener.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

namespace quorvane::shell {

namespace {

// Told by whichever comes first: the launcher's end or the end of its grace.
struct Outcome {
  std::function<void(Result<>)> done;
  void settle(Result<> result) {
    if (auto once = std::exchange(done, nullptr)) once(std::move(result));
  }
};

}  // namespace

void open_in_browser(platform::Processes& processes, const std::string& url,
                     const std::function<void(const std::string&)>& log, std::function<void(Result<>)> done) {
  auto outcome = std::make_shared<Outcome>(Outcome{std::move(done)});
  auto desktop = processes.open_with_desktop_handler(url);
  if (desktop) return outcome->settle({});
  // Advice that fits whatever asked (the sign-in page, the sign-up page, a link in an answer): an
  // address copied from this line may belong to a sign-in attempt that has ended already, while a
  // browser set up first serves the next attempt.
  const std::string advice = "set a default web browser, then try again";
  std::string reasons = desktop.error();
  bool any_launcher = false;
  for (std::string_view name : kBrowserLaunchers) {
    auto path = processes.find_program(name);
    if (!path) continue;
    any_launcher = true;
    const std::string failure = fmt::format("cannot open the browser: {}; {} found no browser either", reasons, name);
    auto started = processes.start({*path, url}, [log, outcome, failure, advice](int status) {
      if (status == 0) return outcome->settle({});
      const std::string text = fmt::format("{} (exit status {})", failure, status);
      log(fmt::format("{}; {}", text, advice));
      outcome->settle(fail(text));
    });
    if (started) {
      processes.after(kLauncherGrace, [outcome] { outcome->settle({}); });
      return;
    }
    reasons += fmt::format("; {} did not start: {}", name, started.error());
  }
  if (!any_launcher) reasons += fmt::format("; neither {} nor {} is installed", kBrowserLaunchers[0], kBrowserLaunchers[1]);
  log(fmt::format("cannot open the browser: {}; {}", reasons, advice));
  outcome->settle(fail("cannot open the browser: " + reasons));
}

}  // namespace quorvane::shell
