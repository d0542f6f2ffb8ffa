/*
 * Drives open_in_browser against test::FakeProcesses, which records each call it receives as a
 * string in calls. The first suite checks the fallback order: the desktop's own handler, then
 * xdg-open, then sensible-browser. Each launcher is looked up on PATH and started only if found,
 * and a failure message lists every step that went wrong. The second suite holds a started
 * launcher and fires its exit and its 3000 ms timer by hand, in chosen orders, to check which
 * outcome is told and what is logged.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "shell/opener.hpp"
#include "support/fake_processes.hpp"

namespace quorvane::shell {
namespace {

constexpr const char* kUrl = "https://example.test/device?code=AB-12";
// Error that most cases set on the fake desktop handler; each failure message below repeats it
// right after "cannot open the browser: ".
constexpr const char* kNoHandler = "no program is set to open web links: Operation not supported";

struct OpenerCase {
  const char* name;
  std::optional<std::string> desktop_error;
  std::vector<std::pair<std::string, std::string>> programs;  // on PATH
  // Maps a program's path to the error its start reports, so a launcher that is found can still
  // fail to start.
  std::vector<std::pair<std::string, std::string>> start_errors;
  // Expected calls on the fake, in order: desktop(url), find(name), start(path url) and
  // after(delay).
  std::vector<std::string> calls;
  std::optional<Result<>> outcome;  // told at once; none while a launcher is given its while
  std::vector<std::string> lines;   // logged at once
};

// Outcome told before open_in_browser returns, as when the desktop handler opens the link.
const std::optional<Result<>> kOpened = Result<>{};
// No outcome yet: a launcher has started and its grace timer is still pending.
const std::optional<Result<>> kPending = std::nullopt;
std::string launched(const std::string& path) { return "start(" + path + " " + kUrl + ")"; }
const std::string kGrace = "after(3000ms)";

// gtest parameter names may hold only letters, digits and underscores, so "the desktop's handler
// first" becomes "the_desktop_s_handler_first".
std::string test_name(std::string name) {
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

std::string desktop(const std::string& url = kUrl) { return "desktop(" + url + ")"; }

// A launcher that is found but refuses to start sends the search on to the next name. When no step
// succeeds, the failure is told at once with no timer, and it is logged with advice to set a
// default browser appended.
const OpenerCase kCases[] = {
    {"the desktop's handler first", std::nullopt, {{"xdg-open", "/usr/bin/xdg-open"}}, {}, {desktop()}, kOpened, {}},
    {"xdg-open when the desktop has no handler",
     kNoHandler,
     {{"xdg-open", "/usr/bin/xdg-open"}, {"sensible-browser", "/usr/bin/sensible-browser"}},
     {},
     {desktop(), "find(xdg-open)", launched("/usr/bin/xdg-open"), kGrace},
     kPending,
     {}},
    {"xdg-open when the desktop's handler fails to start",
     "Failed to execute child process \u201cfirefox\u201d (No such file or directory)",
     {{"xdg-open", "/usr/bin/xdg-open"}},
     {},
     {desktop(), "find(xdg-open)", launched("/usr/bin/xdg-open"), kGrace},
     kPending,
     {}},
    {"sensible-browser without xdg-open",
     kNoHandler,
     {{"sensible-browser", "/usr/bin/sensible-browser"}},
     {},
     {desktop(), "find(xdg-open)", "find(sensible-browser)", launched("/usr/bin/sensible-browser"), kGrace},
     kPending,
     {}},
    {"sensible-browser when xdg-open cannot start",
     kNoHandler,
     {{"xdg-open", "/usr/local/bin/xdg-open"}, {"sensible-browser", "/usr/bin/sensible-browser"}},
     {{"/usr/local/bin/xdg-open", "Permission denied"}},
     {desktop(), "find(xdg-open)", launched("/usr/local/bin/xdg-open"), "find(sensible-browser)",
      launched("/usr/bin/sensible-browser"), kGrace},
     kPending,
     {}},
    {"nothing installed",
     kNoHandler,
     {},
     {},
     {desktop(), "find(xdg-open)", "find(sensible-browser)"},
     fail("cannot open the browser: no program is set to open web links: Operation not supported; neither xdg-open "
          "nor sensible-browser is installed"),
     {"cannot open the browser: no program is set to open web links: Operation not supported; neither xdg-open nor "
      "sensible-browser is installed; set a default web browser, then try again"}},
    {"every launcher refused",
     kNoHandler,
     {{"xdg-open", "/usr/bin/xdg-open"}, {"sensible-browser", "/usr/bin/sensible-browser"}},
     {{"/usr/bin/xdg-open", "Resource temporarily unavailable"}, {"/usr/bin/sensible-browser", "Permission denied"}},
     {desktop(), "find(xdg-open)", launched("/usr/bin/xdg-open"), "find(sensible-browser)",
      launched("/usr/bin/sensible-browser")},
     fail("cannot open the browser: no program is set to open web links: Operation not supported; xdg-open did not "
          "start: Resource temporarily unavailable; sensible-browser did not start: Permission denied"),
     {"cannot open the browser: no program is set to open web links: Operation not supported; xdg-open did not "
      "start: Resource temporarily unavailable; sensible-browser did not start: Permission denied; set a default web "
      "browser, then try again"}},
};

class OpenerFallback : public ::testing::TestWithParam<OpenerCase> {};

TEST_P(OpenerFallback, TriesTheDesktopThenEachLauncherInOrder) {
  const OpenerCase& c = GetParam();
  test::FakeProcesses processes;
  processes.desktop_error = c.desktop_error;
  for (const auto& [name, path] : c.programs) processes.programs[name] = path;
  for (const auto& [path, error] : c.start_errors) processes.start_errors[path] = error;
  std::vector<std::string> lines;
  std::optional<Result<>> outcome;
  // The callbacks only collect what they get, so the checks below see exactly what was told and
  // logged before the call returned.
  open_in_browser(
      processes, kUrl, [&](const std::string& l) { lines.push_back(l); },
      [&](Result<> r) { outcome = std::move(r); });
  EXPECT_EQ(processes.calls, c.calls);
  EXPECT_EQ(outcome, c.outcome);
  EXPECT_EQ(lines, c.lines);
  // Every logged line is also checked not to contain "by hand".
  for (const auto& line : lines) EXPECT_EQ(line.find("by hand"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenerFallback, ::testing::ValuesIn(kCases), [](const auto& info) { return test_name(info.param.name); });

// A launcher starts at once and looks for a browser afterwards: it is given a while to say it found
// none, and one still running then counts as opened (it may be the browser itself).
struct LauncherCase {
  const char* name;
  std::vector<std::string> events;  // "exit N", or "grace" for the end of the while
  std::vector<Result<>> outcomes;   // told so far, in order
  std::vector<std::string> lines;
};

// Failure expected when xdg-open exits with status 3 during the while; the status is quoted at the
// end.
const std::string kNoBrowser =
    "cannot open the browser: no program is set to open web links: Operation not supported; xdg-open found no "
    "browser either (exit status 3)";

// A non-zero exit is told as a failure only before the timer fires. After the timer, success has
// already been told and the exit is only logged, and a timer that fires after a failure adds no
// second outcome.
const LauncherCase kLauncherCases[] = {
    {"exits non-zero in the while", {"exit 3"}, {fail(kNoBrowser)}, {kNoBrowser + "; set a default web browser, then try again"}},
    {"exits 0 in the while", {"exit 0"}, {Result<>{}}, {}},
    {"still running after the while", {"grace"}, {Result<>{}}, {}},
    {"exits non-zero after the while", {"grace", "exit 3"}, {Result<>{}},
     {kNoBrowser + "; set a default web browser, then try again"}},
    {"the while ends after a failure", {"exit 3", "grace"}, {fail(kNoBrowser)},
     {kNoBrowser + "; set a default web browser, then try again"}},
};

class LauncherWhile : public ::testing::TestWithParam<LauncherCase> {};

TEST_P(LauncherWhile, ANonZeroExitInTheWhileFailsTheOpening) {
  const LauncherCase& c = GetParam();
  test::FakeProcesses processes;
  processes.desktop_error = kNoHandler;
  processes.programs["xdg-open"] = "/usr/bin/xdg-open";
  std::vector<std::string> lines;
  std::vector<Result<>> outcomes;
  open_in_browser(
      processes, kUrl, [&](const std::string& l) { lines.push_back(l); },
      [&](Result<> r) { outcomes.push_back(std::move(r)); });
  // One started process and one scheduled timer: running[0] receives an exit status and later[0]
  // ends the while.
  ASSERT_EQ(processes.running.size(), 1u);
  ASSERT_EQ(processes.later.size(), 1u);
  // Nothing is told until the launcher exits or its while ends.
  EXPECT_TRUE(outcomes.empty());
  // For "exit 3", substr(5) skips "exit " and stoi yields 3.
  for (const std::string& event : c.events) {
    if (event == "grace")
      processes.later[0]();
    else
      processes.running[0](std::stoi(event.substr(5)));
  }
  EXPECT_EQ(outcomes, c.outcomes);
  EXPECT_EQ(lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherWhile, ::testing::ValuesIn(kLauncherCases), [](const auto& info) { return test_name(info.param.name); });

}  // namespace
}  // namespace quorvane::shell
