/*
 * Registers the commands that act on the whole application: relaying an action to the pages as an
 * app-action event, quitting, restarting through restart_app, and the permission commands. The
 * permission commands ask nothing of the system and report both permissions as granted. The
 * request and settings commands unpin the gate windows first.
 */
#include "app_commands.hpp"

#include <string>
#include <vector>

#include "platform/processes.hpp"
#include "shell/app.hpp"
#include "shell/paths.hpp"
#include "window/helpers.hpp"

namespace quorvane {

Result<Json> restart_app(shell::AppHandle& app) {
  auto& processes = app.processes();
  auto program = processes.own_executable();
  if (!program) return fail("cannot restart Quorvane: " + program.error());
  // The first argument is the executable path, followed by this instance's own arguments,
  // unchanged.
  std::vector<std::string> argv{*program};
  for (auto& arg : processes.own_arguments()) argv.push_back(std::move(arg));
  // The new instance starts from the user's file modes, as this one did, and makes its own private.
  auto started = shell::with_users_file_modes([&] { return processes.start(argv); });
  // Ending now would leave the user with no Quorvane at all.
  if (!started) return fail("cannot restart Quorvane: the new instance did not start: " + started.error());
  // The exit is requested only after the new instance has started.
  app.request_exit(0);
  return nullptr;
}

Json permissions_status_value() { return Json{{"screen", "granted"}, {"microphone", "granted"}}; }

void register_app_commands(shell::CommandTable& table) {
  table.add("dispatch_app_action", [](shell::AppHandle& app, const shell::Args& args) -> Result<Json> {
    auto action = args.text("action");
    if (!action) return fail(action.error());
    if (auto sent = app.emit("app-action", *action); !sent) return fail(sent.error());
    return nullptr;
  });
  table.add("quit_app", [](shell::AppHandle& app, const shell::Args&) -> Result<Json> {
    app.request_exit(0);
    return nullptr;
  });
  table.add("restart_app", [](shell::AppHandle& app, const shell::Args&) -> Result<Json> { return restart_app(app); });
  table.add("permissions_status", [](shell::AppHandle&, const shell::Args&) -> Result<Json> {
    return permissions_status_value();
  });
  // Both request commands share one handler and return the same status.
  for (const char* name : {"permissions_request_microphone", "permissions_request_screen"}) {
    table.add(name, [](shell::AppHandle& app, const shell::Args&) -> Result<Json> {
      window::unpin_gate_windows(app);
      return permissions_status_value();
    });
  }
  table.add("permissions_open_settings", [](shell::AppHandle& app, const shell::Args& args) -> Result<Json> {
    auto pane = args.text("pane");
    if (!pane) return fail(pane.error());
    // The unpin happens before the pane check, so a request for the microphone pane unpins too.
    window::unpin_gate_windows(app);
    // There is no system page for microphone privacy here; say so instead of pretending.
    if (*pane == "microphone") return fail("this system has no microphone privacy settings page to open");
    // Any other pane name succeeds with null, and nothing else is done here.
    return nullptr;
  });
  // Setup is never needed, so this always answers false.
  table.add("permissions_needs_setup", [](shell::AppHandle&, const shell::Args&) -> Result<Json> { return false; });
}

}  // namespace quorvane
