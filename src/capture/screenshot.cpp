#include "capture/screenshot.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <limits>

#include "core/base64.hpp"
#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/thread_start.hpp"
#include "core/utf8.hpp"
#include "core/write_all.hpp"
#include "platform/screen.hpp"
#include "shell/app.hpp"
#include "shell/paths.hpp"

namespace quorvane::capture {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::strerror(err); }

// Moves `from` to `to` inside `dir_fd` unless `to` exists. Returns the errno, 0 on success.
int move_no_replace(int dir_fd, const char* from, const char* to) {
  if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // File systems without the no-replace rename still refuse a hard link over an existing name.
  if (::linkat(dir_fd, from, dir_fd, to, 0) != 0) return errno;
  ::unlinkat(dir_fd, from, 0);
  return 0;
}

constexpr const char* kFolderIsLink = "the screenshots folder is a symbolic link";

bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The folder itself, never a link put in its place (reads and deletes refuse one the same way).
Result<int> open_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) return fd;
  const int err = errno;
  if (err == ELOOP || (err == ENOTDIR && is_link(dir))) return fail(kFolderIsLink);
  return fail(os_error(err));
}

// A new private file under a name no one else uses, created exclusively inside `dir_fd`.
Result<std::pair<int, std::string>> create_temp(int dir_fd) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".screenshot-";
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    name += ".part";
    int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair{fd, name};
    if (errno != EEXIST) return fail(os_error(errno));
  }
  return fail(os_error(EEXIST));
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
  // Checked first so a link to a missing folder is named as what it is.
  if (is_link(dir)) return fail(kFolderIsLink);
  // Every missing folder on the way is created private, as the rest of the data folder is.
  if (auto made = shell::make_private_dir(dir); !made) return fail(os_error(made.error().error));
  auto opened = open_folder(dir);
  if (!opened) return fail(opened.error());
  Fd dir_fd(*opened);
  auto temp = create_temp(dir_fd.get());
  if (!temp) return fail(temp.error());
  const auto& [fd, temp_name] = *temp;
  auto written = write_all(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (::close(fd) != 0 && written) written = fail(os_error(errno));
  if (!written) {
    ::unlinkat(dir_fd.get(), temp_name.c_str(), 0);
    return fail(written.error());
  }
  // Bounded so that a folder full of taken names cannot spin forever.
  for (int attempt = 0; attempt < 1000; ++attempt, ++millis) {
    const std::string name = screenshot_file_name(millis);
    int err = move_no_replace(dir_fd.get(), temp_name.c_str(), name.c_str());
    if (err == 0) return SavedFile{screenshot_id(millis), dir / name};
    if (err != EEXIST) {
      ::unlinkat(dir_fd.get(), temp_name.c_str(), 0);
      return fail(os_error(err));
    }
  }
  ::unlinkat(dir_fd.get(), temp_name.c_str(), 0);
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
  Result<std::vector<uint8_t>> thumb_result;
  std::thread thumb_job;
  if (!empty) {
    auto started = start_thread([&fitted, &thumb_result] {
      thumb_result = encode_jpeg(resize(fitted, kThumbWidth, thumb_height(fitted.width, fitted.height)), 60);
    });
    if (!started) return fail(started.error());
    thumb_job = std::move(*started);
  }
  auto jpeg = encode_jpeg(fitted, 80);
  if (thumb_job.joinable()) thumb_job.join();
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
