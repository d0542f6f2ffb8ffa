#include "config/context.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "config/version.hpp"
#include "core/log.hpp"

namespace quorvane::config {
namespace {

constexpr uint32_t kIconSize = 32;

WindowConfig overlay_window(std::string label, std::string url, std::string title, double width,
                            double height, bool visible, bool resizable) {
  WindowConfig w;
  w.label = std::move(label);
  w.url = std::move(url);
  w.title = std::move(title);
  w.width = width;
  w.height = height;
  w.visible = visible;
  w.resizable = resizable;
  w.transparent = true;
  w.decorations = false;
  w.shadow = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  return w;
}

[[noreturn]] void startup_invariant(const std::string& what) {
  log_line(what);
  std::abort();
}

}  // namespace

std::vector<WindowConfig> window_configs() {
  std::vector<WindowConfig> windows;
  windows.push_back(overlay_window("login", "login.html", "Quorvane", 380, 320, true, false));
  windows.push_back(overlay_window("permissions", "permissions.html", "Quorvane Setup", 460, 600, false, false));
  windows.push_back(overlay_window("island", "island.html", "Quorvane Island", 720, 610, false, false));
  auto chat = overlay_window("chat", "chat.html", "Quorvane", 700, 186, false, true);
  chat.min_width = 520;
  chat.min_height = 160;
  chat.max_height = 620;
  windows.push_back(std::move(chat));
  return windows;
}

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (v.build.empty()) return fail(fmt::format("invalid version {}", text));
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (v.pre.empty()) return fail(fmt::format("invalid version {}", text));
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    std::string_view part = i < 2 ? rest.substr(0, dot) : rest;
    if (i < 2 && dot == std::string_view::npos) return fail(fmt::format("invalid version {}", text));
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return fail(fmt::format("invalid version {}", text));
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return fail(fmt::format("invalid version {}", text));
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return v;
}

std::optional<DefaultWindowIcon> decode_icon(const std::string& png, uint32_t size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_set_size(loader, static_cast<int>(size), static_cast<int>(size));
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<DefaultWindowIcon> icon;
  if (pixbuf != nullptr && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB &&
      gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    DefaultWindowIcon out;
    out.width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba));
    out.height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba));
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    out.rgba.reserve(size_t{out.width} * out.height * 4);
    for (uint32_t y = 0; y < out.height; ++y) {
      const guchar* row = pixels + static_cast<size_t>(y) * stride;
      out.rgba.insert(out.rgba.end(), row, row + size_t{out.width} * 4);
    }
    g_object_unref(rgba);
    icon = std::move(out);
  }
  g_object_unref(loader);
  return icon;
}

ApplicationContext generate_app_context(AssetTable assets) {
  ApplicationContext ctx;
  ctx.product_name = "Quorvane";
  ctx.version = kVersion;
  ctx.identifier = "com.quorvane.desktop";
  ctx.windows = window_configs();

  // No icon resource exists on this platform: the page icon doubles as the window icon.
  if (auto png = assets.get("/brand/mark-on-dark.png")) ctx.icon = decode_icon(*png, kIconSize);

  auto version = parse_semver(kVersion);
  if (!version) startup_invariant(version.error());
  ctx.package = PackageIdentity{"Quorvane", *version, "Quorvane", "Invisible AI interview assistant", "quorvane"};

  ctx.permissions = build_permission_table();
  for (const auto& window : ctx.windows) {
    if (!glob_match(window.label, window.label)) startup_invariant("invalid window label " + window.label);
  }

  // The feed is a placeholder and no signing key is configured: the updater stays idle.
  ctx.updater.endpoints = {"https://updates.quorvane.invalid/desktop/latest.json"};
  ctx.updater.pubkey = "";
  ctx.plugins = Json::object();
  ctx.plugins["updater"] = {{"endpoints", ctx.updater.endpoints}, {"pubkey", ctx.updater.pubkey}};

  ctx.assets = std::move(assets);
  return ctx;
}

}  // namespace quorvane::config
