/*
 * Finds the per-user data and cache folders named by the application identifier, from the XDG
 * variables or a folder under home, and creates each one private. make_private_dir builds the path
 * one component at a time, then checks and tightens only the final folder through an open
 * descriptor, and create_private_dir words its failures. The process umask is swapped once for
 * 077, and the previous value is kept for programs started for the user.
 */
#include "shell/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::shell {
namespace {

Result<std::filesystem::path> home_dir() {
  // HOME counts only when it is absolute; otherwise the password database entry for the real user
  // id is used.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return std::filesystem::path(pw->pw_dir);
  return fail("cannot find the home folder");
}

Result<std::filesystem::path> xdg_dir(const char* variable, const char* fallback, std::string_view identifier) {
  std::filesystem::path base;
  // Relative values are invalid by the XDG rules and are ignored.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    base = value;
  } else {
    auto home = home_dir();
    if (!home) return fail(home.error());
    base = *home / fallback;
  }
  auto dir = base / identifier;
  if (auto made = create_private_dir(dir); !made) return fail(made.error());
  return dir;
}

}  // namespace

std::expected<void, PrivateDirFailure> make_private_dir(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // An existing component passes through EEXIST, so parents that already exist keep their modes.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(PrivateDirFailure{partial, errno, false});
    }
  }
  // Checked and tightened on the opened folder, so what is changed is what was checked.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PrivateDirFailure{dir, errno, false});
  struct stat st {};
  std::expected<void, PrivateDirFailure> made;
  if (::fstat(fd, &st) != 0) {
    made = std::unexpected(PrivateDirFailure{dir, errno, false});
  } else if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::fchmod(fd, st.st_mode & 0700) != 0) {
    made = std::unexpected(PrivateDirFailure{dir, errno, true});
  }
  ::close(fd);
  return made;
}

Result<> create_private_dir(const std::filesystem::path& dir) {
  auto made = make_private_dir(dir);
  if (made) return {};
  const PrivateDirFailure& f = made.error();
  if (f.tightening) return fail(fmt::format("cannot make {} private: {}", f.folder.string(), std::strerror(f.error)));
  return fail(fmt::format("cannot create {}: {}", f.folder.string(), std::strerror(f.error)));
}

namespace {
// The default until use_private_file_modes records the real one.
mode_t users_mask = 022;
}  // namespace

void use_private_file_modes() { users_mask = ::umask(077); }

mode_t users_file_mode_mask() { return users_mask; }

Result<std::filesystem::path> resolve_data_dir(std::string_view identifier) {
  return xdg_dir("XDG_DATA_HOME", ".local/share", identifier);
}

Result<std::filesystem::path> resolve_cache_dir(std::string_view identifier) {
  return xdg_dir("XDG_CACHE_HOME", ".cache", identifier);
}

Result<WebStorageDirs> web_storage_dirs(std::string_view identifier) {
  auto data = resolve_data_dir(identifier);
  if (!data) return fail(data.error());
  auto cache = resolve_cache_dir(identifier);
  if (!cache) return fail(cache.error());
  WebStorageDirs dirs{*data / "webview", *cache / "webview"};
  // Both webview folders get the same creation and tightening as their parents.
  for (const auto& dir : {dirs.data, dirs.cache})
    if (auto made = create_private_dir(dir); !made) return fail(made.error());
  return dirs;
}

}  // namespace quorvane::shell
