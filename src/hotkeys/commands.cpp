/*
 * Binds four command names in the shell's command table to the hotkey functions and turns their
 * results into JSON: a problem list for update_hotkeys and resume_hotkeys, null for
 * suspend_hotkeys, and the new visibility boolean for toggle_window_visibility.
 */
#include "hotkeys/commands.hpp"

#include "hotkeys/actions.hpp"
#include "hotkeys/registration.hpp"
#include "shell/commands.hpp"

namespace quorvane::hotkeys {

void register_hotkeys_commands(shell::CommandTable& table) {
  table.add("update_hotkeys", [](shell::AppHandle& app, const shell::Args& args) -> Result<Json> {
    auto config = args.text_map("config");
    // A missing or malformed "config" argument fails the command before anything is stored or
    // registered.
    if (!config) return fail(config.error());
    return problems_to_json(update_hotkeys(app, *config));
  });
  table.add("suspend_hotkeys", [](shell::AppHandle& app, const shell::Args&) -> Result<Json> {
    if (auto released = suspend_hotkeys(app); !released) return fail(released.error());
    return nullptr;
  });
  table.add("resume_hotkeys", [](shell::AppHandle& app, const shell::Args&) -> Result<Json> {
    return problems_to_json(resume_hotkeys(app));
  });
  table.add("toggle_window_visibility", [](shell::AppHandle& app, const shell::Args&) -> Result<Json> {
    auto shown = toggle_overlay_visibility(app);
    if (!shown) return fail(shown.error());
    return *shown;
  });
}

}  // namespace quorvane::hotkeys
