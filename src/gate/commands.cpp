/*
 * Registers each gate command name in the shell's command table through operation_command;
 * advance_after_auth and enter_overlay both run enter_overlay, so the two names behave the same.
 */
#include "gate/commands.hpp"

#include "gate/gate.hpp"
#include "shell/commands.hpp"

namespace quorvane::gate {

using shell::operation_command;

void register_gate_commands(shell::CommandTable& table) {
  table.add("show_login", operation_command(show_login));
  table.add("show_permissions", operation_command(show_permissions));
  table.add("enter_overlay", operation_command(enter_overlay));
  table.add("advance_after_auth", operation_command(enter_overlay));
  table.add("exit_overlay", operation_command(exit_overlay));
  table.add("sign_out", operation_command(sign_out));
}

}  // namespace quorvane::gate
