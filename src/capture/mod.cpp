#include "capture/mod.hpp"

#include <exception>

#include "capture/files.hpp"
#include "capture/screenshot.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"

namespace quorvane::capture {

namespace fs = std::filesystem;

namespace {

// Runs `work` on the blocking pool and replies with its result; a throw becomes a rejection. The
// data folder is resolved there too, since resolving it may create it.
void reply_from_pool(shell::AppHandle& app, shell::Reply reply, std::function<Result<Json>()> work) {
  app.spawn_blocking([reply = std::move(reply), work = std::move(work)] {
    Result<Json> result;
    try {
      result = work();
    } catch (const std::exception& e) {
      result = fail(e.what());
    }
    reply(std::move(result));
  });
}

Result<fs::path> screenshots_dir(shell::AppHandle& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return fail(data_dir.error());
  return *data_dir / kScreenshotsFolder;
}

}  // namespace

void register_capture_commands(shell::CommandTable& table) {
  table.add_async("take_screenshot", [](shell::AppHandle& app, shell::Args, shell::Reply reply) {
    reply_from_pool(app, std::move(reply), [&app]() -> Result<Json> {
      auto info = capture_screenshot(app);
      if (!info) return fail(info.error());
      return to_json(*info);
    });
  });

  table.add_async("read_screenshots_for_ai", [](shell::AppHandle& app, shell::Args args, shell::Reply reply) {
    reply_from_pool(app, std::move(reply), [&app, args = std::move(args)]() -> Result<Json> {
      auto paths = args.text_list("paths");
      if (!paths) return fail(paths.error());
      if (paths->empty()) return Json::array();
      auto dir = screenshots_dir(app);
      if (!dir) return fail("read " + paths->front() + ": " + dir.error());
      auto items = read_images_base64(*dir, *paths);
      if (!items) return fail(items.error());
      OrderedJson list = OrderedJson::array();
      for (const auto& item : *items) list.push_back(to_json(item));
      return list;
    });
  });

  table.add_async("delete_screenshot_files", [](shell::AppHandle& app, shell::Args args, shell::Reply reply) {
    reply_from_pool(app, std::move(reply), [&app, args = std::move(args)]() -> Result<Json> {
      auto paths = args.text_list("paths");
      if (!paths) return fail(paths.error());
      if (auto dir = screenshots_dir(app); dir && !paths->empty()) delete_files(*dir, *paths);
      return Json(nullptr);
    });
  });
}

}  // namespace quorvane::capture
