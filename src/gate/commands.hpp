#pragma once
// The gate's commands.

namespace quorvane::shell {
class CommandTable;
}

namespace quorvane::gate {

// show_login, show_permissions, enter_overlay, advance_after_auth, exit_overlay, sign_out.
void register_gate_commands(shell::CommandTable& table);

}  // namespace quorvane::gate
