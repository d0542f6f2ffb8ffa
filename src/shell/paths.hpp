#pragma once
// The per-user folders named by the application identifier.
#include <filesystem>
#include <string_view>
#include <sys/stat.h>

#include "core/result.hpp"

namespace quorvane::shell {

// $XDG_DATA_HOME/<identifier> (or ~/.local/share/<identifier>), made private (see create_private_dir).
Result<std::filesystem::path> resolve_data_dir(std::string_view identifier);
// $XDG_CACHE_HOME/<identifier> (or ~/.cache/<identifier>), made private (see create_private_dir).
Result<std::filesystem::path> resolve_cache_dir(std::string_view identifier);
// Creates `dir` and missing parents with mode 0700. When `dir` itself already exists, is ours and is
// open to the group or others, it is made private; parents that exist are left as they are. Fails with
// "cannot create {folder}: {reason}" or "cannot make {folder} private: {reason}".
Result<> create_private_dir(const std::filesystem::path& dir);

// Where create_private_dir stopped, for callers that word the failure themselves.
struct PrivateDirFailure {
  std::filesystem::path folder;
  int error;        // errno
  bool tightening;  // the folder is there but could not be made private
};
std::expected<void, PrivateDirFailure> make_private_dir(const std::filesystem::path& dir);

// Where WebKit keeps the pages' storage and its cache: "webview" in the data and in the cache folder.
struct WebStorageDirs {
  std::filesystem::path data;
  std::filesystem::path cache;
};
// Fails with the reason when either folder cannot be made.
Result<WebStorageDirs> web_storage_dirs(std::string_view identifier);

// Files and folders the process makes are private from here on (umask 077); WebKit's storage and
// its helper processes inherit it.
void use_private_file_modes();

// The umask the process had before use_private_file_modes.
mode_t users_file_mode_mask();

// Runs `start` with the file modes the process was started with, so a program it starts for the
// user (the browser) makes its files as it would have without us.
template <class Start>
auto with_users_file_modes(Start&& start) {
  struct Restore {
    mode_t mask;
    ~Restore() { ::umask(mask); }
  } restore{::umask(users_file_mode_mask())};
  return start();
}

}  // namespace quorvane::shell
