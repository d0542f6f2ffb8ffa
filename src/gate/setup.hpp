#pragma once
// The set-up hook, at the end of the shell's start-up.
#include "core/result.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::gate {

// Prepares the four windows, places the island and the chat window, shows the login gate and starts
// the island tracker. An error ends start-up.
Result<> setup_app(shell::AppHandle& app);

}  // namespace quorvane::gate
