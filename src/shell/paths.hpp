#pragma once
// The per-user folders named by the application identifier.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace quorvane::shell {

// $XDG_DATA_HOME/<identifier> (or ~/.local/share/<identifier>), created 0700 when missing.
Result<std::filesystem::path> resolve_data_dir(std::string_view identifier);
// $XDG_CACHE_HOME/<identifier> (or ~/.cache/<identifier>), created 0700 when missing.
Result<std::filesystem::path> resolve_cache_dir(std::string_view identifier);
// Creates `dir` and missing parents with mode 0700.
Result<> create_private_dir(const std::filesystem::path& dir);

}  // namespace quorvane::shell
