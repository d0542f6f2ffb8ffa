#include "config/permissions.hpp"

#include <fmt/format.h>
#include <initializer_list>

namespace quorvane::config {
namespace {

constexpr std::string_view kPrefix = "plugin:";

struct Namespace {
  std::string_view name;
  std::initializer_list<std::string_view> commands;
  // How many identical grants each command carries. The table is written as resolved, grant for
  // grant, so it can be checked entry by entry against the list it came from, where the event and
  // path namespaces are reached twice; check_permission stops at the first grant that applies, so
  // the second never decides anything.
  int grants;
};

const std::initializer_list<Namespace> kGranted = {
    {"app", {"bundle_type", "exit", "identifier", "name", "register_listener", "remove_listener",
             "supports_multiple_windows", "version", "shell_version"}, 1},
    {"event", {"emit", "emit_to", "listen", "unlisten"}, 2},
    {"global-shortcut", {"is_registered", "register", "unregister", "unregister_all"}, 1},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, 1},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
              "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
              "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
              "set_checked", "set_enabled", "set_icon", "set_text", "text"}, 1},
    {"opener", {"open_url", "reveal_item_in_dir"}, 1},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
              "resolve_directory"}, 2},
    {"resources", {"close"}, 1},
    {"store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
               "reload", "reset", "save", "set", "values"}, 1},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
              "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
              "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}, 1},
    {"updater", {"check", "download", "download_and_install", "install"}, 1},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, 1},
    {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
                "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                "primary_monitor", "scale_factor", "scene_identifier", "set_always_on_top",
                "set_content_protected", "set_decorations", "set_focus", "set_ignore_cursor_events",
                "set_position", "set_size", "set_skip_taskbar", "set_visible_on_all_workspaces", "show",
                "start_dragging", "theme", "title"}, 1},
};

bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& p : patterns) {
    if (glob_match(p, text)) return true;
  }
  return false;
}

bool grant_applies(const CommandGrant& grant, std::string_view window_label, bool local) {
  if (grant.local != local) return false;
  // Web views carry their window's label here, so the window patterns decide.
  return any_match(grant.webviews, window_label) || any_match(grant.windows, window_label);
}

}  // namespace

PermissionTable build_permission_table() {
  PermissionTable table;
  const CommandGrant grant{true, {"chat", "island", "login", "permissions"}, {}};
  for (const auto& ns : kGranted) {
    for (auto command : ns.commands) {
      auto& grants = table.allowed[fmt::format("plugin:{}|{}", ns.name, command)];
      for (int i = 0; i < ns.grants; ++i) grants.push_back(grant);
    }
  }
  table.url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  return table;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<PluginCommand> split_plugin_command(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return PluginCommand{std::string(rest), ""};
  return PluginCommand{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

Result<> check_permission(const PermissionTable& table, std::string_view full_name,
                          std::string_view window_label, bool local) {
  if (auto denied = table.denied.find(full_name); denied != table.denied.end()) {
    for (const auto& grant : denied->second) {
      if (grant_applies(grant, window_label, local)) {
        return fail(fmt::format("Command {} not allowed by ACL", full_name));
      }
    }
  }
  if (auto it = table.allowed.find(full_name); it != table.allowed.end()) {
    for (const auto& grant : it->second) {
      if (grant_applies(grant, window_label, local)) return {};
    }
  }
  return fail(fmt::format("Command {} not allowed by ACL", full_name));
}

Result<> check_url_scope(const PermissionTable& table, std::string_view url) {
  if (any_match(table.url_scope, url)) return {};
  return fail(fmt::format("Not allowed to open url {}", url));
}

}  // namespace quorvane::config
