#pragma once
// A recording platform::Processes: every call is logged in order as "op(args)", the desktop handler,
// the programs on PATH and start failures are what the test sets, and a started program ends, and
// time passes, when the test says so.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes.hpp"

namespace quorvane::test {

class FakeProcesses : public platform::Processes {
 public:
  // When set, the desktop has no working handler and open_with_desktop_handler fails with this text.
  std::optional<std::string> desktop_error;
  // Program name -> full path, as found on PATH.
  std::map<std::string, std::string> programs;
  // Full path -> the error its start fails with.
  std::map<std::string, std::string> start_errors;
  Result<std::string> executable = std::string("/opt/quorvane/quorvane");
  std::vector<std::string> arguments;

  std::vector<std::string> calls;
  // The exit handlers of started programs, in start order (an empty one when none was given).
  std::vector<std::function<void(int)>> running;
  // Tasks asked for later, in order; the test runs them when it lets the time pass.
  std::vector<std::function<void()>> later;

  Result<> open_with_desktop_handler(const std::string& url) override {
    calls.push_back("desktop(" + url + ")");
    if (desktop_error) return fail(*desktop_error);
    return {};
  }
  std::optional<std::string> find_program(std::string_view name) override {
    calls.push_back("find(" + std::string(name) + ")");
    auto it = programs.find(std::string(name));
    if (it == programs.end()) return std::nullopt;
    return it->second;
  }
  Result<> start(const std::vector<std::string>& argv, std::function<void(int)> exited) override {
    std::string call = "start(";
    for (size_t i = 0; i < argv.size(); ++i) call += (i ? " " : "") + argv[i];
    calls.push_back(call + ")");
    if (auto it = start_errors.find(argv.at(0)); it != start_errors.end()) return fail(it->second);
    running.push_back(std::move(exited));
    return {};
  }
  void after(std::chrono::milliseconds delay, std::function<void()> task) override {
    calls.push_back("after(" + std::to_string(delay.count()) + "ms)");
    later.push_back(std::move(task));
  }
  Result<std::string> own_executable() override { return executable; }
  std::vector<std::string> own_arguments() override { return arguments; }
};

}  // namespace quorvane::test
