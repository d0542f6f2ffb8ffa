/*
 * Tests the window helpers alone on a FakeApp: showing, hiding, centring, capture exclusion,
 * opacity, unpinning and nearest-monitor lookup. kPolicyCases pins each helper's failure policy as
 * rows of arrange, act, expected error and expected calls, all run by one parameterised test. The
 * other tests check call order, the opacity-to-alpha mapping, the squared-distance rule behind
 * monitor choice and the centring arithmetic.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "support/fake_app.hpp"
#include "window/helpers.hpp"
#include "window/states.hpp"

namespace quorvane::window {
namespace {

using test::FakeApp;
using test::FakeWindows;
using test::make_monitor;

// Each helper's failure policy: which failures come back, which are dropped, which skip a window, and
// which steps still run after a dropped failure.
struct PolicyCase {
  const char* name;
  // Sets failures or removes windows on the fake before act runs.
  std::function<void(FakeWindows&)> arrange;
  // Adapts each helper to Result<>; helpers that return nothing are reported as success.
  std::function<Result<>(FakeApp&)> act;
  std::optional<std::string> error;  // nullopt: the helper succeeds (or returns nothing)
  // When set, the whole recorded call list must match, which shows exactly where a failure stopped
  // the helper.
  std::optional<std::vector<std::string>> calls = std::nullopt;  // the window calls made, when they tell
};

// Keeps only success or the error text and drops the label show_window returns, so it fits the
// table's Result<> shape.
Result<> discard_value(const Result<std::string>& r) { return r ? Result<>{} : fail(r.error()); }

Result<> show(FakeApp& app, std::string_view label) { return discard_value(show_window(app, label)); }

Result<> nearest(FakeApp& app) {
  // The point (0, 0) does not matter here; only the failure to list or find monitors is tested.
  auto monitor = nearest_monitor(app.windows(), "chat", 0, 0);
  return monitor ? Result<>{} : fail(monitor.error());
}

const std::vector<std::string> kShowLogin = {"set_display_affinity(login,0x11)", "set_ignore_cursor_events(login,false)",
                                             "set_always_on_top(login,true)", "show(login)", "set_focus(login)"};

// A failing show keeps every call but the last set_focus, and a failing exclusion stops after the
// first call. Hiding and unpinning drop every failure, skip missing windows and carry on to the
// next step.
const PolicyCase kPolicyCases[] = {
    {"ShowMissingWindow", [](FakeWindows&) {}, [](FakeApp& a) { return show(a, "nope"); }, "window 'nope' not found",
     std::vector<std::string>{}},
    {"ShowFailureReturned", [](FakeWindows& w) { w.fail("show", "login", "cannot map"); },
     [](FakeApp& a) { return show(a, "login"); }, "cannot map",
     std::vector<std::string>(kShowLogin.begin(), kShowLogin.end() - 1)},
    {"ShowExclusionFailureReturned", [](FakeWindows& w) { w.fail("set_display_affinity", "login", "no handle"); },
     [](FakeApp& a) { return show(a, "login"); }, "no handle", std::vector<std::string>{kShowLogin.front()}},
    {"ShowIgnoresClickThroughFailure", [](FakeWindows& w) { w.fail("set_ignore_cursor_events", "login", "x"); },
     [](FakeApp& a) { return show(a, "login"); }, std::nullopt, kShowLogin},
    {"ShowIgnoresAlwaysOnTopFailure", [](FakeWindows& w) { w.fail("set_always_on_top", "login", "x"); },
     [](FakeApp& a) { return show(a, "login"); }, std::nullopt, kShowLogin},
    {"ShowIgnoresFocusFailure", [](FakeWindows& w) { w.fail("set_focus", "login", "x"); },
     [](FakeApp& a) { return show(a, "login"); }, std::nullopt, kShowLogin},
    {"HideMissingWindowSkipped", [](FakeWindows&) {},
     [](FakeApp& a) { hide_window(a, "nope"); return Result<>{}; }, std::nullopt, std::vector<std::string>{}},
    {"HideIgnoresEveryFailure",
     [](FakeWindows& w) { w.fail("set_ignore_cursor_events", "chat", "x"); w.fail("hide", "chat", "y"); },
     [](FakeApp& a) { hide_window(a, "chat"); return Result<>{}; }, std::nullopt,
     std::vector<std::string>{"set_ignore_cursor_events(chat,true)", "hide(chat)"}},
    {"CenterNoMonitor", [](FakeWindows& w) { w.at("login").monitor.reset(); },
     [](FakeApp& a) { return center_window(a.windows(), "login"); }, "no monitor"},
    {"CenterMonitorFailure", [](FakeWindows& w) { w.fail("current_monitor", "login", "gone"); },
     [](FakeApp& a) { return center_window(a.windows(), "login"); }, "gone"},
    {"CenterSizeFailure", [](FakeWindows& w) { w.fail("outer_size", "login", "no size"); },
     [](FakeApp& a) { return center_window(a.windows(), "login"); }, "no size"},
    {"CenterMoveFailure", [](FakeWindows& w) { w.fail("set_outer_position", "login", "no move"); },
     [](FakeApp& a) { return center_window(a.windows(), "login"); }, "no move"},
    {"ExcludeFailure", [](FakeWindows& w) { w.fail("set_display_affinity", "chat", "affinity refused"); },
     [](FakeApp& a) { return exclude_from_capture(a.windows(), "chat"); }, "affinity refused"},
    {"OpacityFailure", [](FakeWindows& w) { w.fail("set_alpha", "chat", "no alpha"); },
     [](FakeApp& a) { return apply_window_opacity(a.windows(), "chat", 0.5); }, "no alpha"},
    {"UnpinSkipsMissingAndIgnoresFailure",
     [](FakeWindows& w) { w.remove("login"); w.fail("set_always_on_top", "permissions", "x"); },
     [](FakeApp& a) { unpin_gate_windows(a); return Result<>{}; }, std::nullopt,
     std::vector<std::string>{"set_always_on_top(permissions,false)"}},
    {"UnpinGoesOnAfterAFailure", [](FakeWindows& w) { w.fail("set_always_on_top", "login", "x"); },
     [](FakeApp& a) { unpin_gate_windows(a); return Result<>{}; }, std::nullopt,
     std::vector<std::string>{"set_always_on_top(login,false)", "set_always_on_top(permissions,false)"}},
    {"NearestMonitorListFailure", [](FakeWindows& w) { w.monitors_error = "randr failed"; },
     [](FakeApp& a) { return nearest(a); }, "randr failed"},
    {"NearestMonitorNoneAtAll", [](FakeWindows& w) { w.monitors.clear(); }, [](FakeApp& a) { return nearest(a); },
     "no monitor"},
};

class HelperPolicy : public testing::TestWithParam<PolicyCase> {};

TEST_P(HelperPolicy, ReturnsOrDropsEachFailureByItsPolicy) {
  FakeApp app;
  GetParam().arrange(app.fake_windows);
  auto result = GetParam().act(app);
  if (GetParam().error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *GetParam().error);
  } else {
    // gtest evaluates the streamed error() only when the expectation fails, so it is never read
    // from a successful result.
    EXPECT_TRUE(result) << result.error();
  }
  if (GetParam().calls) {
    EXPECT_EQ(app.fake_windows.calls, *GetParam().calls);
  }
}

INSTANTIATE_TEST_SUITE_P(Window, HelperPolicy, testing::ValuesIn(kPolicyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Exclusion comes first, so the window is never mapped unexcluded. On success the label itself is
// returned.
TEST(WindowHelpers, ShowWindowExcludesBeforeItMaps) {
  FakeApp app;
  auto shown = show_window(app, "login");
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, "login");
  EXPECT_EQ(app.fake_windows.calls,
            (std::vector<std::string>{"set_display_affinity(login,0x11)", "set_ignore_cursor_events(login,false)",
                                      "set_always_on_top(login,true)", "show(login)", "set_focus(login)"}));
}

TEST(WindowHelpers, ShowWindowWhoseExclusionFailsStaysHidden) {
  FakeApp app;
  app.fake_windows.fail("set_display_affinity", "chat", "refused");
  EXPECT_FALSE(show_window(app, "chat"));
  EXPECT_FALSE(app.fake_windows.at("chat").visible);
  EXPECT_TRUE(app.fake_windows.calls_matching("show(").empty());
}

// Hiding an unknown label records nothing, so the count stays 2.
TEST(WindowHelpers, HideWindowMakesClickThroughThenHides) {
  FakeApp app;
  app.fake_windows.at("chat").visible = true;
  hide_window(app, "chat");
  EXPECT_EQ(app.fake_windows.calls,
            (std::vector<std::string>{"set_ignore_cursor_events(chat,true)", "hide(chat)"}));
  hide_window(app, "nope");
  EXPECT_EQ(app.fake_windows.calls.size(), 2u);
}

// Unpinning clears always-on-top on both gate windows, and show_window sets it again.
TEST(WindowHelpers, UnpinThenShowMakesTopmostAgain) {
  FakeApp app;
  app.fake_windows.at("login").always_on_top = true;
  unpin_gate_windows(app);
  EXPECT_FALSE(app.fake_windows.at("login").always_on_top);
  EXPECT_EQ(app.fake_windows.calls,
            (std::vector<std::string>{"set_always_on_top(login,false)", "set_always_on_top(permissions,false)"}));
  ASSERT_TRUE(show_window(app, "login"));
  EXPECT_TRUE(app.fake_windows.at("login").always_on_top);
}

TEST(WindowHelpers, OpacityAlpha) {
  struct Row {
    double opacity;
    int alpha;
  };
  // Traced: 0.8 x 255 = 204, 0.88 x 255 = 224.4 gives 224, and 0.5 x 255 = 127.5 rounds to 128.
  // Anything up to 0.2, negatives included, gives 51, and anything above 1 is held at 255.
  for (auto [opacity, alpha] : {Row{0.1, 51}, Row{0.2, 51}, Row{0.88, 224}, Row{0.8, 204}, Row{1.0, 255},
                                Row{1.5, 255}, Row{-4, 51}, Row{0.5, 128}})
    EXPECT_EQ(opacity_alpha(opacity), alpha) << opacity;
}

TEST(WindowHelpers, OverlayActiveReadsGateState) {
  FakeApp app;
  EXPECT_FALSE(overlay_active(app));
  app.states().state<GateState>().overlay_active = true;
  EXPECT_TRUE(overlay_active(app));
}

struct NearestCase {
  const char* name;
  std::vector<platform::Monitor> monitors;
  int32_t x, y;
  std::string expected;
};

class NearestMonitor : public testing::TestWithParam<NearestCase> {};

// Each monitor's distance is measured to its work area, and the first listed wins a tie.
TEST_P(NearestMonitor, PicksClosestWorkAreaFirstListedOnTies) {
  FakeApp app;
  app.fake_windows.monitors = GetParam().monitors;
  auto monitor = nearest_monitor(app.windows(), "chat", GetParam().x, GetParam().y);
  ASSERT_TRUE(monitor) << monitor.error();
  EXPECT_EQ(monitor->name, GetParam().expected);
}

const platform::Monitor kLeft = make_monitor("left", {-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1040});
const platform::Monitor kRight = make_monitor("right", {0, 0, 2560, 1440}, {0, 0, 2560, 1400}, 2.0);

// TieGoesToFirstListed traces as follows: x 150 is 51 past a's last column 99 and 51 short of b's
// first column 201, so both distances are 51² and the order decides. The extreme point must not
// overflow while computing distances.
INSTANTIATE_TEST_SUITE_P(
    Window, NearestMonitor,
    testing::Values(NearestCase{"InsideRight", {kLeft, kRight}, 100, 100, "right"},
                    NearestCase{"InsideNegativeOrigin", {kLeft, kRight}, -5, 1039, "left"},
                    NearestCase{"LeftOfLeft", {kLeft, kRight}, -2020, 500, "left"},
                    NearestCase{"FarRightOfRight", {kLeft, kRight}, 7560, 500, "right"},
                    NearestCase{"TieGoesToFirstListed",
                                {make_monitor("a", {0, 0, 100, 100}, {0, 0, 100, 100}),
                                 make_monitor("b", {201, 0, 100, 100}, {201, 0, 100, 100})},
                                150, 50, "a"},
                    NearestCase{"TieOrderReversed",
                                {make_monitor("b", {201, 0, 100, 100}, {201, 0, 100, 100}),
                                 make_monitor("a", {0, 0, 100, 100}, {0, 0, 100, 100})},
                                150, 50, "b"},
                    NearestCase{"ExtremePointNoOverflow", {kLeft, kRight}, INT32_MIN, INT32_MAX, "left"}),
    [](const auto& info) { return std::string(info.param.name); });

// The result is the squared distance to the nearest inside pixel. Column 1920 is 1 past the last
// column 1919, giving 1. (-1, 1041) is 1 left and 2 below the last row 1039, giving 1 + 4.
TEST(WindowHelpers, RightEdgeOfWorkAreaIsOutside) {
  platform::Rect area{0, 0, 1920, 1040};
  EXPECT_EQ(work_area_distance(area, 1919, 0), 0);
  EXPECT_EQ(work_area_distance(area, 1920, 0), 1);
  EXPECT_EQ(work_area_distance(area, -1, 1041), 1 + 4);
}

struct CenterCase {
  const char* name;
  platform::Rect work_area;
  platform::PhysicalSize outer;
  platform::PhysicalPosition expected;
};

class CenterWindow : public testing::TestWithParam<CenterCase> {};

// Position is origin plus half the leftover, truncated toward zero. (1920-380)/2 = 770 and
// (1040-320)/2 = 360, and a 1921 width still gives 770. With origin (-1920, -100), the result is
// (-1150, 260). An oversized window gives -301/2 = -150 and -101/2 = -50.
TEST_P(CenterWindow, CentresInWorkArea) {
  FakeApp app;
  app.fake_windows.monitors = {make_monitor("m", GetParam().work_area, GetParam().work_area)};
  app.fake_windows.at("login").outer = GetParam().outer;
  ASSERT_TRUE(center_window(app.windows(), "login"));
  EXPECT_EQ(app.fake_windows.at("login").position, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Window, CenterWindow,
    testing::Values(CenterCase{"Plain", {0, 0, 1920, 1040}, {380, 320}, {770, 360}},
                    CenterCase{"OddLeftoverTruncates", {0, 0, 1921, 1041}, {380, 320}, {770, 360}},
                    CenterCase{"NegativeOrigin", {-1920, -100, 1920, 1040}, {380, 320}, {-1150, 260}},
                    CenterCase{"LargerThanWorkAreaTruncatesTowardZero", {0, 0, 1000, 500}, {1301, 601}, {-150, -50}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane::window
