#include "shell/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::shell {
namespace {

Result<std::filesystem::path> home_dir() {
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

Result<> create_private_dir(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(fmt::format("cannot create {}: {}", partial.string(), std::strerror(errno)));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(fmt::format("cannot create {}: not a folder", dir.string()));
  }
  return {};
}

Result<std::filesystem::path> resolve_data_dir(std::string_view identifier) {
  return xdg_dir("XDG_DATA_HOME", ".local/share", identifier);
}

Result<std::filesystem::path> resolve_cache_dir(std::string_view identifier) {
  return xdg_dir("XDG_CACHE_HOME", ".cache", identifier);
}

}  // namespace quorvane::shell
