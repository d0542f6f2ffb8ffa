#include "hotkeys/commands.hpp"

#include "hotkeys/actions.hpp"
#include "hotkeys/registration.hpp"
#include "shell/commands.hpp"
#include "window/island_tracker.hpp"

namespace quorvane::hotkeys {

void register_hotkeys_commands(shell::CommandTable& table) {
  table.add("update_hotkeys", [](shell::AppHandle& app, const shell::Args& args) -> Result<Json> {
    auto config = args.text_map("config");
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

  table.add("island_report_pill_width", [](shell::AppHandle& app, const shell::Args& args) -> Result<Json> {
    auto width = args.u32("width");
    if (!width) return fail(width.error());
    window::island_report_pill_width(app, *width);
    return nullptr;
  });
  table.add("island_report_panel_height", [](shell::AppHandle& app, const shell::Args& args) -> Result<Json> {
    auto height = args.u32("height");
    if (!height) return fail(height.error());
    window::island_report_panel_height(app, *height);
    return nullptr;
  });
  table.add("island_set_locked", [](shell::AppHandle& app, const shell::Args& args) -> Result<Json> {
    auto locked = args.boolean("locked");
    if (!locked) return fail(locked.error());
    window::island_set_locked(app, *locked);
    return nullptr;
  });
  table.add("island_expand", [](shell::AppHandle& app, const shell::Args&) -> Result<Json> {
    window::island_expand(app);
    return nullptr;
  });
  table.add("island_collapse", [](shell::AppHandle& app, const shell::Args&) -> Result<Json> {
    window::island_collapse(app);
    return nullptr;
  });
}

}  // namespace quorvane::hotkeys
