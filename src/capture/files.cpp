#include "capture/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "core/base64.hpp"
#include "core/fd.hpp"
#include "core/utf8.hpp"
#include "capture/screenshot.hpp"

namespace quorvane::capture {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRefused = "not a screenshot file";

std::string read_error(const std::string& path, const std::string& reason) { return "read " + path + ": " + reason; }

// The file name when `path` names a screenshot directly inside `dir`. The parent must match
// exactly, so "..", "." and other folders are refused before the disk is touched; links are
// refused when the file is opened. The parent may also be the folder's path as the capture
// reported it, as text: where the data folder's path is not valid UTF-8 that is all the page
// has. The name alone is then opened inside the real folder, so nothing outside it is reached.
std::optional<std::string> screenshot_name(const fs::path& dir, const std::string& path) {
  fs::path p(path);
  if (!p.is_absolute()) return std::nullopt;
  if (p.parent_path() != dir && p.parent_path().native() != lossy_utf8(dir.native())) return std::nullopt;
  std::string name = p.filename().native();
  if (!is_screenshot_file_name(name)) return std::nullopt;
  return name;
}

// The screenshots folder itself, never a link put in its place.
int open_folder(const fs::path& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW); }

Result<std::vector<uint8_t>> read_screenshot(int dir_fd, const std::string& name) {
  // No link is followed, and a FIFO or device under a screenshot's name is never read.
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return fail(errno == ELOOP ? kRefused : std::strerror(errno));
  // Judged on what was opened, not on the name, which may have changed since. A second hard link
  // would let a screenshot's name stand for a file that lives anywhere else.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(kRefused);
  // Nothing the capture writes is larger; a file that is would only fill memory here and in the page.
  if (static_cast<uint64_t>(st.st_size) > kMaxScreenshotFileBytes) return fail(std::strerror(EFBIG));
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      // It grew while being read.
      if (done > kMaxScreenshotFileBytes) return fail(std::strerror(EFBIG));
      bytes.resize(std::min<size_t>(bytes.size() + 65536, kMaxScreenshotFileBytes + 1));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

Json to_json(const ImagePayload& item) {
  Json j = Json::object();
  j["dataBase64"] = item.data_base64;
  j["mime"] = item.mime;
  return j;
}

Result<std::vector<ImagePayload>> read_images_base64(const fs::path& dir, const std::vector<std::string>& paths) {
  std::vector<ImagePayload> items;
  items.reserve(paths.size());
  if (paths.empty()) return items;
  Fd dir_fd(open_folder(dir));
  const int dir_errno = errno;
  struct stat link {};
  // A link in the folder's place fails as "not a directory"; it is refused like any other link.
  const bool swapped = dir_errno == ELOOP || (dir_errno == ENOTDIR && ::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode));
  for (const auto& path : paths) {
    auto name = screenshot_name(dir, path);
    if (!name) return fail(read_error(path, kRefused));
    if (dir_fd.get() < 0) return fail(read_error(path, swapped ? kRefused : std::strerror(dir_errno)));
    auto bytes = read_screenshot(dir_fd.get(), *name);
    if (!bytes) return fail(read_error(path, bytes.error()));
    items.push_back(ImagePayload{base64_encode(*bytes), "image/jpeg"});
  }
  return items;
}

void delete_files(const fs::path& dir, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  Fd dir_fd(open_folder(dir));
  if (dir_fd.get() < 0) return;
  for (const auto& path : paths) {
    auto name = screenshot_name(dir, path);
    if (!name) continue;
    // Removes a link under a screenshot's name, never its target; a folder fails and is skipped.
    ::unlinkat(dir_fd.get(), name->c_str(), 0);
  }
}

}  // namespace quorvane::capture
