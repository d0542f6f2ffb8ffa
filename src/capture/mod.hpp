#pragma once
// The screenshot commands: take_screenshot, read_screenshots_for_ai, delete_screenshot_files.
namespace quorvane::shell {
class CommandTable;
}

namespace quorvane::capture {

void register_capture_commands(shell::CommandTable& table);

}  // namespace quorvane::capture
