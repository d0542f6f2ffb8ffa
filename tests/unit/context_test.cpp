#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "config/context.hpp"
#include "config/version.hpp"
#include "window/commands.hpp"
#include "window/helpers.hpp"
#include "window/placement.hpp"

namespace quorvane::config {
namespace {

// The window definitions must agree with the code that finds, sizes and places the windows, and with
// the pages the web build makes.
TEST(ApplicationContext, WindowsAgreeWithTheCodeThatDrivesThem) {
  const auto context = generate_app_context(AssetTable{});
  std::set<std::string> labels;
  for (const auto& w : context.windows) {
    SCOPED_TRACE(w.label);
    EXPECT_TRUE(labels.insert(w.label).second) << "defined twice";
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(QUORVANE_FIXTURES) / "../../web" / w.url))
        << w.url << " is no page of the web build";
    // A window created outside its own bounds would be resized by the window manager at once.
    EXPECT_GE(w.width, w.min_width.value_or(0));
    EXPECT_LE(w.width, w.max_width.value_or(w.width));
    EXPECT_GE(w.height, w.min_height.value_or(0));
    EXPECT_LE(w.height, w.max_height.value_or(w.height));
    // Only the login window may be on screen before the gate decides.
    EXPECT_EQ(w.visible, w.label == window::kLoginLabel);
  }
  EXPECT_EQ(labels, (std::set<std::string>{std::string(window::kLoginLabel), std::string(window::kPermissionsLabel),
                                           std::string(window::kIslandLabel), std::string(window::kChatLabel)}));

  auto find = [&](std::string_view label) {
    return *std::find_if(context.windows.begin(), context.windows.end(), [&](const auto& w) { return w.label == label; });
  };
  // set_chat_height clamps to these bounds and pins the window to them; the definition must allow them.
  const auto chat = find(window::kChatLabel);
  EXPECT_EQ(chat.min_width, window::kChatMinWidth);
  EXPECT_EQ(chat.min_height, window::kChatMinHeight);
  EXPECT_EQ(chat.max_height, window::kChatMaxHeight);
  // Set-up resizes the island to its working size; created at that size it never shows another.
  const auto island = find(window::kIslandLabel);
  EXPECT_EQ(island.width, window::kIslandWidth);
  EXPECT_EQ(island.height, window::kIslandHeight);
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
