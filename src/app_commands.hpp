#pragma once
// Commands that act on the application as a whole: relaying an action to the pages, quitting,
// restarting, and the permission commands (every permission is granted on this platform).
#include "shell/commands.hpp"

namespace quorvane {

void register_app_commands(shell::CommandTable& table);

// Starts a new instance with this one's arguments, then asks the shell to exit with code 0. A new
// instance that cannot be started is the reply's error, and this one keeps running.
Result<Json> restart_app(shell::AppHandle& app);

// {"screen":"granted","microphone":"granted"}
Json permissions_status_value();

}  // namespace quorvane
