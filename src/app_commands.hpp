#pragma once
// Commands that act on the application as a whole: relaying an action to the pages, quitting,
// restarting, and the permission commands (every permission is granted on this platform).
#include "shell/commands.hpp"

namespace quorvane {

void register_app_commands(shell::CommandTable& table);

// {"screen":"granted","microphone":"granted"}
Json permissions_status_value();

}  // namespace quorvane
