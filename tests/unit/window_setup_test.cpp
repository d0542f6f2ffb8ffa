#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "gate/setup.hpp"
#include "support/hotkeys_fixture.hpp"
#include "window/island_tracker.hpp"
#include "window/placement.hpp"

namespace quorvane::window {
namespace {

using gate::setup_app;

using Calls = std::vector<std::string>;

class Setup : public test::HotkeysFixture {
 protected:
  ~Setup() override { stop_island_tracker(); }

  ptrdiff_t index_of(const std::string& call) {
    const auto& calls = app.fake_windows.calls;
    auto it = std::find(calls.begin(), calls.end(), call);
    EXPECT_NE(it, calls.end()) << call;
    return it - calls.begin();
  }
};

TEST_F(Setup, PreparesPlacesAndShowsOnlyTheLoginWindow) {
  ASSERT_TRUE(setup_app(app));
  const Calls& calls = app.fake_windows.calls;
  Calls prepare;
  for (const char* label : {"login", "permissions", "island", "chat"}) {
    std::string l = label;
    for (const Calls& step : {Calls{"set_always_on_top(" + l + ",true)", "set_skip_taskbar(" + l + ",true)",
                                    "set_visible_on_all_workspaces(" + l + ",true)",
                                    "set_content_protected(" + l + ",true)", "set_display_affinity(" + l + ",0x11)"}})
      prepare.insert(prepare.end(), step.begin(), step.end());
  }
  ASSERT_GE(calls.size(), prepare.size());
  EXPECT_EQ(Calls(calls.begin(), calls.begin() + prepare.size()), prepare);
  EXPECT_EQ(Calls(calls.begin() + prepare.size(), calls.begin() + prepare.size() + 8),
            (Calls{"set_size(island,720,610)", "current_monitor(island)", "outer_size(island)",
                   "set_outer_position(island,600,10)", "current_monitor(chat)", "outer_size(chat)",
                   "set_outer_position(chat,1504,48)", "hide(permissions)"}));
  // Nothing but the login window is ever shown, and it only after its exclusion.
  EXPECT_EQ(app.fake_windows.calls_matching("show("), (Calls{"show(login)"}));
  EXPECT_LT(index_of("set_display_affinity(login,0x11)"), index_of("show(login)"));
  for (const char* label : {"login", "permissions", "island", "chat"}) {
    EXPECT_TRUE(win(label).always_on_top) << label;
    EXPECT_TRUE(win(label).skip_taskbar) << label;
    EXPECT_TRUE(win(label).all_workspaces) << label;
    EXPECT_EQ(win(label).affinity, platform::kExcludeFromCapture) << label;
  }
  EXPECT_TRUE(win("login").visible);
  EXPECT_EQ(app.events, (std::vector<std::pair<std::string, Json>>{{"gate", "login"}}));
  // The tracker's start: defaults and a click-through island.
  EXPECT_EQ(island().pill_width, kDefaultPillWidth);
  EXPECT_TRUE(win("island").ignore_cursor_events);
}

TEST_F(Setup, RestoresSavedChatPosition) {
  std::ofstream(app.data_dir() / "window.json") << R"({"chatBounds": {"x": 100, "y": 200}})";
  ASSERT_TRUE(setup_app(app));
  EXPECT_EQ(win("chat").position, (platform::PhysicalPosition{100, 200}));
}

struct SetupFailure {
  const char* name;
  std::function<void(test::FakeWindows&)> arrange;
  std::optional<std::string> error;
};

class SetupFailures : public Setup, public testing::WithParamInterface<SetupFailure> {};

TEST_P(SetupFailures, EndStartUpOrAreIgnored) {
  GetParam().arrange(app.fake_windows);
  auto result = setup_app(app);
  if (GetParam().error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *GetParam().error);
    if (app.fake_windows.has_window("login")) {
      EXPECT_FALSE(win("login").visible);
    }
  } else {
    EXPECT_TRUE(result) << result.error();
    EXPECT_TRUE(win("login").visible);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Window, SetupFailures,
    testing::Values(
        SetupFailure{"MissingIsland", [](test::FakeWindows& w) { w.remove("island"); }, "island window missing"},
        SetupFailure{"MissingLoginFirst", [](test::FakeWindows& w) { w.remove("chat"); w.remove("login"); },
                     "login window missing"},
        SetupFailure{"AlwaysOnTop", [](test::FakeWindows& w) { w.fail("set_always_on_top", "chat", "wm refused"); },
                     "wm refused"},
        SetupFailure{"SkipTaskbar", [](test::FakeWindows& w) { w.fail("set_skip_taskbar", "login", "t"); }, "t"},
        SetupFailure{"AllWorkspaces", [](test::FakeWindows& w) { w.fail("set_visible_on_all_workspaces", "island", "s"); },
                     "s"},
        SetupFailure{"ContentProtectionIgnored",
                     [](test::FakeWindows& w) { w.fail("set_content_protected", "", "unsupported"); }, std::nullopt},
        SetupFailure{"CaptureExclusion",
                     [](test::FakeWindows& w) { w.fail("set_display_affinity", "permissions", "SetWindowDisplayAffinity failed"); },
                     "SetWindowDisplayAffinity failed"},
        SetupFailure{"IslandSize", [](test::FakeWindows& w) { w.fail("set_size", "island", "no size"); }, "no size"},
        SetupFailure{"IslandNoMonitor", [](test::FakeWindows& w) { w.at("island").monitor.reset(); }, "no monitor"},
        SetupFailure{"ChatPlacement", [](test::FakeWindows& w) { w.fail("set_outer_position", "chat", "no move"); },
                     "no move"},
        SetupFailure{"HidingIgnored", [](test::FakeWindows& w) { w.fail("hide", "", "cannot hide"); }, std::nullopt},
        SetupFailure{"ShowLogin", [](test::FakeWindows& w) { w.fail("show", "login", "cannot map"); }, "cannot map"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane::window
