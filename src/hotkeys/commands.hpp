#pragma once

namespace quorvane::shell {
class CommandTable;
}

namespace quorvane::hotkeys {

// update_hotkeys, suspend_hotkeys, resume_hotkeys and toggle_window_visibility.
void register_hotkeys_commands(shell::CommandTable& table);

}  // namespace quorvane::hotkeys
