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
constexpr const char* kNoHandler = "no program is set to open web links: Operation not supported";

struct OpenerCase {
  const char* name;
  std::optional<std::string> desktop_error;
  std::vector<std::pair<std::string, std::string>> programs;  // on PATH
  std::vector<std::pair<std::string, std::string>> start_errors;
  std::vector<std::string> calls;
  std::optional<std::string> error;  // none: opened
  std::vector<std::string> lines;    // logged at once
};

std::string desktop(const std::string& url = kUrl) { return "desktop(" + url + ")"; }

const OpenerCase kCases[] = {
    {"the desktop's handler first", std::nullopt, {{"xdg-open", "/usr/bin/xdg-open"}}, {}, {desktop()}, std::nullopt,
     {}},
    {"xdg-open when the desktop has no handler",
     kNoHandler,
     {{"xdg-open", "/usr/bin/xdg-open"}, {"sensible-browser", "/usr/bin/sensible-browser"}},
     {},
     {desktop(), "find(xdg-open)", std::string("start(/usr/bin/xdg-open ") + kUrl + ")"},
     std::nullopt,
     {}},
    {"xdg-open when the desktop's handler fails to start",
     "Failed to execute child process \u201cfirefox\u201d (No such file or directory)",
     {{"xdg-open", "/usr/bin/xdg-open"}},
     {},
     {desktop(), "find(xdg-open)", std::string("start(/usr/bin/xdg-open ") + kUrl + ")"},
     std::nullopt,
     {}},
    {"sensible-browser without xdg-open",
     kNoHandler,
     {{"sensible-browser", "/usr/bin/sensible-browser"}},
     {},
     {desktop(), "find(xdg-open)", "find(sensible-browser)", std::string("start(/usr/bin/sensible-browser ") + kUrl + ")"},
     std::nullopt,
     {}},
    {"sensible-browser when xdg-open cannot start",
     kNoHandler,
     {{"xdg-open", "/usr/local/bin/xdg-open"}, {"sensible-browser", "/usr/bin/sensible-browser"}},
     {{"/usr/local/bin/xdg-open", "Permission denied"}},
     {desktop(), "find(xdg-open)", std::string("start(/usr/local/bin/xdg-open ") + kUrl + ")", "find(sensible-browser)",
      std::string("start(/usr/bin/sensible-browser ") + kUrl + ")"},
     std::nullopt,
     {}},
    {"nothing installed",
     kNoHandler,
     {},
     {},
     {desktop(), "find(xdg-open)", "find(sensible-browser)"},
     "cannot open the browser: no program is set to open web links: Operation not supported; neither xdg-open nor "
     "sensible-browser is installed",
     {"cannot open the browser: no program is set to open web links: Operation not supported; neither xdg-open nor "
      "sensible-browser is installed; set a default web browser, then sign in again"}},
    {"every launcher refused",
     kNoHandler,
     {{"xdg-open", "/usr/bin/xdg-open"}, {"sensible-browser", "/usr/bin/sensible-browser"}},
     {{"/usr/bin/xdg-open", "Resource temporarily unavailable"}, {"/usr/bin/sensible-browser", "Permission denied"}},
     {desktop(), "find(xdg-open)", std::string("start(/usr/bin/xdg-open ") + kUrl + ")", "find(sensible-browser)",
      std::string("start(/usr/bin/sensible-browser ") + kUrl + ")"},
     "cannot open the browser: no program is set to open web links: Operation not supported; xdg-open did not "
     "start: Resource temporarily unavailable; sensible-browser did not start: Permission denied",
     {"cannot open the browser: no program is set to open web links: Operation not supported; xdg-open did not "
      "start: Resource temporarily unavailable; sensible-browser did not start: Permission denied; set a default web "
      "browser, then sign in again"}},
};

class OpenerFallback : public ::testing::TestWithParam<OpenerCase> {};

TEST_P(OpenerFallback, TriesTheDesktopThenEachLauncherInOrder) {
  const OpenerCase& c = GetParam();
  test::FakeProcesses processes;
  processes.desktop_error = c.desktop_error;
  for (const auto& [name, path] : c.programs) processes.programs[name] = path;
  for (const auto& [path, error] : c.start_errors) processes.start_errors[path] = error;
  std::vector<std::string> lines;
  auto opened = open_in_browser(processes, kUrl, "sign in again", [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(processes.calls, c.calls);
  if (c.error) {
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), *c.error);
  } else {
    EXPECT_TRUE(opened) << opened.error();
  }
  EXPECT_EQ(lines, c.lines);
  for (const auto& line : lines) EXPECT_EQ(line.find("by hand"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenerFallback, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// A launcher starts at once and looks for a browser afterwards: finding none is only known when it
// ends, and then said once, with what to do.
TEST(Opener, ALauncherThatFindsNoBrowserIsReportedWhenItEnds) {
  for (int status : {0, 3, 4}) {
    test::FakeProcesses processes;
    processes.desktop_error = kNoHandler;
    processes.programs["xdg-open"] = "/usr/bin/xdg-open";
    std::vector<std::string> lines;
    ASSERT_TRUE(open_in_browser(processes, kUrl, retry_advice("chat"), [&](const std::string& l) { lines.push_back(l); }));
    ASSERT_EQ(processes.running.size(), 1u);
    EXPECT_TRUE(lines.empty());
    processes.running[0](status);
    if (status == 0) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, (std::vector<std::string>{
                           "cannot open the browser: no program is set to open web links: Operation not supported; "
                           "xdg-open found no browser either (exit status " + std::to_string(status) +
                           "); set a default web browser, then open the link again"}));
    }
  }
}

TEST(Opener, RetryAdviceFollowsTheWindowThatAsked) {
  EXPECT_EQ(retry_advice("login"), "sign in again");
  EXPECT_EQ(retry_advice("island"), "sign in again");
  EXPECT_EQ(retry_advice("chat"), "open the link again");
  EXPECT_EQ(retry_advice("permissions"), "open the link again");
}

}  // namespace
}  // namespace quorvane::shell
