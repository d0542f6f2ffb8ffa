#pragma once
// The per-user folders named by the application identifier.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace quorvane::shell {

// $XDG_DATA_HOME/<identifier> (or ~/.local/share/<identifier>), made private (see create_private_dir).
Result<std::filesystem::path> resolve_data_dir(std::string_view identifier);
// $XDG_CACHE_HOME/<identifier> (or ~/.cache/<identifier>), made private (see create_private_dir).
Result<std::filesystem::path> resolve_cache_dir(std::string_view identifier);
// Creates `dir` and missing parents with mode 0700. When `dir` itself already exists, is ours and is
// open to the group or others, it is made private; parents that exist are left as they are.
Result<> create_private_dir(const std::filesystem::path& dir);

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

}  // namespace quorvane::shell
