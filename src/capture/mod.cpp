#include "capture/mod.hpp"

#include <exception>

#include "capture/blocking_pool.hpp"
#include "capture/files.hpp"
#include "capture/screenshot.hpp"
#include "platform/screen.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"

namespace quorvane::capture {

namespace fs = std::filesystem;

namespace {

// The pages see the members in the order they were set.
Json to_reply(const OrderedJson& value) { return Json::parse(value.dump()); }

// Runs `work` on the blocking pool and replies with its result; a throw becomes a rejection.
void reply_from_pool(shell::Reply reply, std::function<Result<Json>()> work) {
  run_blocking([reply = std::move(reply), work = std::move(work)] {
    Result<Json> result;
    try {
      result = work();
    } catch (const std::exception& e) {
      result = fail(e.what());
    }
    reply(std::move(result));
  });
}

Result<fs::path> screenshots_dir(const Result<fs::path>& data_dir) {
  if (!data_dir) return fail(data_dir.error());
  return *data_dir / kScreenshotsFolder;
}

}  // namespace

void register_capture_commands(shell::CommandTable& table) {
  table.add_async("take_screenshot", [](shell::AppHandle& app, shell::Args, shell::Reply reply) {
    Result<fs::path> data_dir = app.app_data_dir();
    reply_from_pool(std::move(reply), [data_dir]() -> Result<Json> {
      auto screen = platform::open_screen_capture();
      auto info = capture_screenshot(CaptureDeps{*screen, [&] { return data_dir; }});
      if (!info) return fail(info.error());
      return to_reply(to_json(*info));
    });
  });

  table.add_async("read_screenshots_for_ai", [](shell::AppHandle& app, shell::Args args, shell::Reply reply) {
    Result<fs::path> dir = screenshots_dir(app.app_data_dir());
    reply_from_pool(std::move(reply), [dir, args = std::move(args)]() -> Result<Json> {
      auto paths = args.text_list("paths");
      if (!paths) return fail(paths.error());
      if (!dir) {
        if (paths->empty()) return Json::array();
        return fail("read " + paths->front() + ": " + dir.error());
      }
      auto items = read_images_base64(*dir, *paths);
      if (!items) return fail(items.error());
      OrderedJson list = OrderedJson::array();
      for (const auto& item : *items) list.push_back(to_json(item));
      return to_reply(list);
    });
  });

  table.add_async("delete_screenshot_files", [](shell::AppHandle& app, shell::Args args, shell::Reply reply) {
    Result<fs::path> dir = screenshots_dir(app.app_data_dir());
    reply_from_pool(std::move(reply), [dir, args = std::move(args)]() -> Result<Json> {
      auto paths = args.text_list("paths");
      if (!paths) return fail(paths.error());
      if (dir) delete_files(*dir, *paths);
      return Json(nullptr);
    });
  });

  // Windows drawn before the first capture keep what the program's windows cover.
  run_blocking([] { platform::prepare_screen_capture(); });
}

}  // namespace quorvane::capture
