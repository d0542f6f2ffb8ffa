#pragma once
// The compiled-in description of the application that the shell is built from: identity, the four
// windows, the permission table, plugin settings, the window icon and the embedded web files.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/assets.hpp"
#include "config/permissions.hpp"
#include "core/result.hpp"

namespace quorvane::config {

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // path of an embedded page
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true;
  bool maximizable = true, minimizable = true, closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool use_https_scheme = false;
};

// The four windows, in creation order: login, permissions, island, chat.
std::vector<WindowConfig> window_configs();

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  bool operator==(const SemVer&) const = default;
};
Result<SemVer> parse_semver(std::string_view text);

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct SecuritySettings {
  std::optional<std::string> csp;         // none: no Content-Security-Policy header is sent
  bool freeze_prototype = false;
  std::string pattern = "brownfield";
};

struct BuildSettings {
  std::string dev_url = "http://localhost:1420";
  std::string frontend_dist = "../dist";
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // empty: no key to check update signatures, so nothing can be installed
};

struct DefaultWindowIcon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // rows top to bottom
};

struct ApplicationContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecuritySettings security;
  BuildSettings build;
  Json plugins;  // plugin name -> settings; only "updater"
  UpdaterSettings updater;
  PackageIdentity package;
  std::optional<DefaultWindowIcon> icon;
  AssetTable assets;
  PermissionTable permissions;
};

ApplicationContext generate_app_context(AssetTable assets);

// Decodes a PNG into RGBA scaled to size x size; nothing when it cannot be decoded.
std::optional<DefaultWindowIcon> decode_icon(const std::string& png, uint32_t size);

}  // namespace quorvane::config
