#include <gtest/gtest.h>

#include "config/context.hpp"
#include "config/version.hpp"

namespace quorvane::config {
namespace {

struct Record {
  const char* label;
  const char* url;
  const char* title;
  double width, height;
  bool visible, resizable;
};

TEST(ApplicationContext, FourWindowsInCreationOrderWithTheirRecords) {
  const Record expected[] = {
      {"login", "login.html", "Quorvane", 380, 320, true, false},
      {"permissions", "permissions.html", "Quorvane Setup", 460, 600, false, false},
      {"island", "island.html", "Quorvane Island", 720, 610, false, false},
      {"chat", "chat.html", "Quorvane", 700, 186, false, true},
  };
  const auto context = generate_app_context(AssetTable{});
  ASSERT_EQ(context.windows.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto& w = context.windows[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.label);
    EXPECT_EQ(w.label, e.label);
    EXPECT_EQ(w.url, e.url);
    EXPECT_EQ(w.title, e.title);
    EXPECT_EQ(w.width, e.width);
    EXPECT_EQ(w.height, e.height);
    EXPECT_EQ(w.visible, e.visible);
    EXPECT_EQ(w.resizable, e.resizable);
    // Frameless, see-through, above the others and off the taskbar, all four alike.
    EXPECT_TRUE(w.create && w.transparent && w.always_on_top && w.skip_taskbar && w.focus && w.focusable);
    EXPECT_FALSE(w.decorations || w.shadow || w.center || w.content_protected || w.visible_on_all_workspaces);
    EXPECT_FALSE(w.x || w.y || w.max_width);
  }
  const auto& chat = context.windows[3];
  EXPECT_EQ(chat.min_width, 520);
  EXPECT_EQ(chat.min_height, 160);
  EXPECT_EQ(chat.max_height, 620);
  EXPECT_FALSE(context.windows[0].min_width || context.windows[2].max_height);
}

TEST(ApplicationContext, IdentityAndAnIdleUpdater) {
  const auto context = generate_app_context(AssetTable{});
  EXPECT_EQ(context.product_name, "Quorvane");
  EXPECT_EQ(context.version, kVersion);
  EXPECT_EQ(context.package.version, (SemVer{0, 1, 0, "", ""}));
  EXPECT_EQ(context.package.description, "Invisible AI interview assistant");
  EXPECT_EQ(context.package.package_name, "quorvane");
  EXPECT_EQ(context.plugins.size(), 1u);
  EXPECT_EQ(context.plugins["updater"]["pubkey"], "");
  EXPECT_EQ(context.plugins["updater"]["endpoints"].size(), 1u);
  EXPECT_FALSE(context.icon) << "no icon without the embedded page icon";
}

}  // namespace
}  // namespace quorvane::config
