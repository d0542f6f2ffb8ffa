#pragma once
// Which of the shell's own commands ("plugin:<namespace>|<command>") a page may call, decided by the
// calling window's label, and the URL scope of the opener. The program's own commands never pass here.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quorvane::config {

struct CommandGrant {
  bool local = true;                      // pages served from the asset table
  std::vector<std::string> windows;       // glob patterns over window labels
  std::vector<std::string> webviews;      // glob patterns over web view labels
};

struct PermissionTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::vector<std::string> url_scope;     // glob patterns the opener may open
};

PermissionTable build_permission_table();

// `*` matches any run of characters (including none), `?` one character; everything else literally.
bool glob_match(std::string_view pattern, std::string_view text);

struct PluginCommand {
  std::string ns;
  std::string command;
};
// "plugin:window|hide" -> {window, hide}; nothing for a name of the program's own.
std::optional<PluginCommand> split_plugin_command(std::string_view name);

// The permission check of one shell command call from the page in `window_label`; `local` says the
// page is one of the program's own. Fails with "Command {} not allowed by ACL".
Result<> check_permission(const PermissionTable& table, std::string_view full_name,
                          std::string_view window_label, bool local);

// Fails with "Not allowed to open url {}" when no scope pattern matches.
Result<> check_url_scope(const PermissionTable& table, std::string_view url);

}  // namespace quorvane::config
