#include "gate/commands.hpp"

#include "gate/gate.hpp"
#include "shell/commands.hpp"

namespace quorvane::gate {

namespace {

// A gate operation as a command body: no arguments, null or the error text.
shell::CommandTable::Sync gate_command(Result<> (*operation)(shell::AppHandle&)) {
  return [operation](shell::AppHandle& app, const shell::Args&) -> Result<Json> {
    if (auto done = operation(app); !done) return fail(done.error());
    return Json(nullptr);
  };
}

}  // namespace

void register_gate_commands(shell::CommandTable& table) {
  table.add("show_login", gate_command(show_login));
  table.add("show_permissions", gate_command(show_permissions));
  table.add("enter_overlay", gate_command(enter_overlay));
  table.add("advance_after_auth", gate_command(enter_overlay));
  table.add("exit_overlay", gate_command(exit_overlay));
  table.add("sign_out", gate_command(sign_out));
}

}  // namespace quorvane::gate
