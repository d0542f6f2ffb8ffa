#include "capture/screenshot.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/write_all.hpp"
#include "platform/screen.hpp"
#include "shell/app.hpp"
#include "shell/paths.hpp"

namespace quorvane::capture {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::strerror(err); }

// Moves `from` to `to` unless `to` exists. Returns the errno, 0 on success.
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // File systems without the no-replace rename still refuse a hard link over an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// The first display marked primary is the usual choice; see first_of_fresh_listing otherwise.
std::optional<platform::ScreenDisplay> primary_display(const std::vector<platform::ScreenDisplay>& displays) {
  for (const auto& d : displays) {
    if (d.primary) return d;
  }
  return std::nullopt;
}

// Without a display marked primary (Xvfb never marks one) the first display of a second listing is
// taken; a failure of that listing counts as no display.
std::optional<platform::ScreenDisplay> first_of_fresh_listing(platform::ScreenCapture& screen) {
  auto again = screen.list_displays();
  if (!again || again->empty()) return std::nullopt;
  return again->front();
}

}  // namespace

Json to_json(const ScreenshotInfo& info) {
  Json j = Json::object();
  j["id"] = info.id;
  j["width"] = info.width;
  j["height"] = info.height;
  j["thumbBase64"] = info.thumb_base64;
  j["thumbMime"] = info.thumb_mime;
  j["filePath"] = info.file_path;
  return j;
}

uint64_t unix_millis(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string screenshot_id(uint64_t millis) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(millis % 1000000));
  return std::to_string(millis) + "_" + hex;
}

std::string screenshot_file_name(uint64_t millis) { return "screenshot_" + screenshot_id(millis) + ".jpg"; }

bool is_screenshot_file_name(std::string_view name) {
  constexpr std::string_view prefix = "screenshot_", suffix = ".jpg";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  std::string_view id = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  size_t bar = id.find('_');
  if (bar == std::string_view::npos || bar == 0 || bar > 20) return false;
  uint64_t millis = 0;
  for (char c : id.substr(0, bar)) {
    if (c < '0' || c > '9') return false;
    if (millis > (std::numeric_limits<uint64_t>::max() - 9) / 10) return false;
    millis = millis * 10 + static_cast<uint64_t>(c - '0');
  }
  // Reproducing the name from its number rules out leading zeros, upper-case hex and a remainder
  // that does not belong to the number.
  return screenshot_file_name(millis) == name;
}

Result<SavedFile> save_screenshot(const fs::path& dir, uint64_t millis, std::span<const uint8_t> bytes) {
  // Every missing folder on the way is created private, as the rest of the data folder is.
  if (auto made = shell::make_private_dir(dir); !made) return fail(os_error(made.error().error));
  std::string temp = (dir / ".screenshot-XXXXXX.part").string();
  int fd = ::mkostemps(temp.data(), 5, O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  auto written = write_all(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (::close(fd) != 0 && written) written = fail(os_error(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return fail(written.error());
  }
  // Bounded so that a folder full of taken names cannot spin forever.
  for (int attempt = 0; attempt < 1000; ++attempt, ++millis) {
    fs::path target = dir / screenshot_file_name(millis);
    int err = move_no_replace(temp, target);
    if (err == 0) return SavedFile{screenshot_id(millis), target};
    if (err != EEXIST) {
      ::unlink(temp.c_str());
      return fail(os_error(err));
    }
  }
  ::unlink(temp.c_str());
  return fail(os_error(EEXIST));
}

Result<ScreenshotInfo> capture_screenshot(const CaptureDeps& deps) {
  const auto started = std::chrono::steady_clock::now();

  auto displays = deps.screen.list_displays();
  if (!displays) return fail(displays.error());
  auto display = primary_display(*displays);
  if (!display) display = first_of_fresh_listing(deps.screen);
  if (!display) return fail("no monitors found");

  auto frame = deps.screen.capture(*display);
  if (!frame) return fail(frame.error());
  const uint64_t w = frame->width, h = frame->height;
  if ((h != 0 && w * 4 > std::numeric_limits<uint64_t>::max() / h) || w * 4 * h > frame->rgba.size()) {
    return fail("invalid capture buffer");
  }
  RgbaImage captured{frame->width, frame->height, std::move(frame->rgba)};

  const Size fitted_size = fit_size(captured.width, captured.height);
  RgbaImage fitted = fitted_size == Size{captured.width, captured.height}
                         ? std::move(captured)
                         : resize(captured, fitted_size.width, fitted_size.height);
  captured.pixels = {};

  // The thumbnail needs only the fitted picture, so it is made beside the main encoding; the
  // failures are still reported in the order main picture, empty picture, thumbnail.
  const bool empty = fitted.width == 0 || fitted.height == 0;
  // The job writes its result in place: g++ 12 takes the moved-from Result a future hands over for a
  // stack buffer and warns that it is freed (-Wfree-nonheap-object), although nothing is.
  Result<std::vector<uint8_t>> thumb_result;
  std::future<void> thumb_job;
  if (!empty) {
    thumb_job = std::async(std::launch::async, [&fitted, &thumb_result] {
      thumb_result = encode_jpeg(resize(fitted, kThumbWidth, thumb_height(fitted.width, fitted.height)), 60);
    });
  }
  auto jpeg = encode_jpeg(fitted, 80);
  if (!empty) thumb_job.get();
  if (!jpeg) return fail(jpeg.error());
  if (empty) return fail("empty capture");
  if (!thumb_result) return fail(thumb_result.error());
  std::vector<uint8_t> thumb = std::move(*thumb_result);

  const uint64_t millis = unix_millis(deps.now());
  auto data_dir = deps.data_dir();
  if (!data_dir) return fail(data_dir.error());
  auto saved = save_screenshot(*data_dir / kScreenshotsFolder, millis, *jpeg);
  if (!saved) return fail(saved.error());

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log_line("screenshot " + std::to_string(fitted.width) + "\u00d7" + std::to_string(fitted.height) + " in " +
           std::to_string(elapsed.count()) + "ms (file " + std::to_string(jpeg->size() >> 10) + " KB, thumb " +
           std::to_string(thumb.size() >> 10) + " KB)");

  ScreenshotInfo info;
  info.id = saved->id;
  info.width = fitted.width;
  info.height = fitted.height;
  info.thumb_base64 = base64_encode(thumb);
  info.thumb_mime = "image/jpeg";
  // Path bytes as text: each broken sequence becomes one U+FFFD.
  info.file_path = lossy_utf8(saved->path.native());
  return info;
}

Result<ScreenshotInfo> capture_screenshot(shell::AppHandle& app) {
  auto screen = platform::open_screen_capture();
  return capture_screenshot(CaptureDeps{*screen, [&app] { return app.app_data_dir(); }});
}

}  // namespace quorvane::capture
