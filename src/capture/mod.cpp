/*
 * Registers commands that take a screenshot, return stored screenshots as Base64 JPEG items, or
 * delete them; the last two look in the screenshots folder of the app data folder.
 */
#include "capture/mod.hpp"

#include "capture/files.hpp"
#include "capture/screenshot.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"

namespace quorvane::capture {

namespace fs = std::filesystem;

namespace {

Result<fs::path> screenshots_dir(shell::AppHandle& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return fail(data_dir.error());
  return *data_dir / kScreenshotsFolder;
}

}  // namespace

// On the blocking pool, the data folder included: resolving it may create it.
void register_capture_commands(shell::CommandTable& table) {
  table.add_blocking("take_screenshot", [](shell::AppHandle& app, const shell::Args&) -> Result<Json> {
    auto info = capture_screenshot(app);
    if (!info) return fail(info.error());
    return to_json(*info);
  });

  table.add_blocking("read_screenshots_for_ai", [](shell::AppHandle& app, const shell::Args& args) -> Result<Json> {
    auto paths = args.text_list("paths");
    if (!paths) return fail(paths.error());
    // An empty list answers an empty array without resolving the data folder.
    if (paths->empty()) return Json::array();
    auto dir = screenshots_dir(app);
    // A data folder failure takes the same "read {path}: {reason}" form as a file failure, naming
    // the first path.
    if (!dir) return fail("read " + paths->front() + ": " + dir.error());
    auto items = read_images_base64(*dir, *paths);
    if (!items) return fail(items.error());
    Json list = Json::array();
    for (const auto& item : *items) list.push_back(to_json(item));
    return list;
  });

  table.add_blocking("delete_screenshot_files", [](shell::AppHandle& app, const shell::Args& args) -> Result<Json> {
    auto paths = args.text_list("paths");
    if (!paths) return fail(paths.error());
    // Best effort: an unresolvable folder or an empty list deletes nothing, and the command still
    // returns null.
    if (auto dir = screenshots_dir(app); dir && !paths->empty()) delete_files(*dir, *paths);
    return Json(nullptr);
  });
}

}  // namespace quorvane::capture
