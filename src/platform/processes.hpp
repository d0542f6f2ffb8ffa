#pragma once
// Starting other programs for the user: the desktop's own handler for an address, programs found on
// PATH, and a new instance of this one. Programs start from an argument vector, never from a shell
// command line.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quorvane::platform {

class Processes {
 public:
  virtual ~Processes() = default;

  // Opens `url` with the program the desktop has set for its scheme, without waiting for it; fails
  // with the reason, "no program is set to open web links: …" when the desktop has none.
  virtual Result<> open_with_desktop_handler(const std::string& url) = 0;
  // The full path of the program `name` on PATH, or nullopt.
  virtual std::optional<std::string> find_program(std::string_view name) = 0;
  // Starts argv[0], a full path, with `argv` and does not wait for it; fails when it cannot start.
  // `exited`, when given, runs on the main loop once the program has ended, with its exit status
  // (128 + the signal's number when a signal ended it).
  virtual Result<> start(const std::vector<std::string>& argv, std::function<void(int status)> exited = {}) = 0;
  // Runs `task` on the main loop once `delay` has passed; it bounds how long a started program is
  // watched for failing.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // This process's executable and the arguments it was started with after the program path.
  virtual Result<std::string> own_executable() = 0;
  virtual std::vector<std::string> own_arguments() = 0;
};

// The real one: GIO for the desktop's handlers, GLib for starting and watching programs.
Processes& system_processes();

}  // namespace quorvane::platform
