#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <optional>
#include <string>

#include "shell/settings_store.hpp"
#include "support/fake_app.hpp"
#include "window/placement.hpp"

namespace quorvane::window {
namespace {

using platform::PhysicalPosition;
using platform::PhysicalSize;
using platform::Rect;
using test::FakeApp;
using test::make_monitor;

struct ArithmeticCase {
  const char* name;
  Rect work_area;
  PhysicalSize outer;
  PhysicalPosition island;
  PhysicalPosition chat;
};

class PlacementArithmetic : public testing::TestWithParam<ArithmeticCase> {};

TEST_P(PlacementArithmetic, IslandTopCentreChatTopRight) {
  EXPECT_EQ(island_position(GetParam().work_area, GetParam().outer), GetParam().island);
  EXPECT_EQ(chat_default_position(GetParam().work_area, GetParam().outer), GetParam().chat);
}

INSTANTIATE_TEST_SUITE_P(
    Window, PlacementArithmetic,
    testing::Values(
        ArithmeticCase{"WideWorkArea", {0, 0, 2560, 1400}, {720, 610}, {920, 10}, {1824, 48}},
        ArithmeticCase{"NegativeOriginMonitor", {-2560, -300, 2560, 1400}, {720, 610}, {-1640, -290}, {-736, -252}},
        ArithmeticCase{"OddLeftoverTruncates", {0, 0, 1921, 1040}, {720, 610}, {600, 10}, {1185, 48}},
        ArithmeticCase{"NegativeOddLeftoverTowardZero", {0, 0, 600, 400}, {721, 610}, {-60, 10}, {-137, 48}},
        // At scale 2 the island's 720 logical pixels are 1440 physical; positions stay physical.
        ArithmeticCase{"ScaleTwo", {0, 0, 3840, 2112}, {1440, 1220}, {1200, 10}, {2384, 48}},
        ArithmeticCase{"SaturatesInsteadOfWrapping", {INT32_MAX - 10, INT32_MAX - 10, 100, 100}, {20, 20},
                       {INT32_MAX, INT32_MAX}, {INT32_MAX, INT32_MAX}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ClampCase {
  const char* name;
  PhysicalPosition saved;
  PhysicalSize outer;
  PhysicalPosition expected;
};

class ClampIntoWorkArea : public testing::TestWithParam<ClampCase> {};

TEST_P(ClampIntoWorkArea, KeepsWholeWindowInside) {
  Rect area{-1920, 0, 1920, 1040};
  EXPECT_EQ(clamp_into_work_area(area, GetParam().saved, GetParam().outer), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Window, ClampIntoWorkArea,
    testing::Values(ClampCase{"Inside", {-1000, 200}, {520, 300}, {-1000, 200}},
                    ClampCase{"PartlyOffRight", {-100, 200}, {520, 300}, {-520, 200}},
                    ClampCase{"AboveAndLeft", {-5000, -40}, {520, 300}, {-1920, 0}},
                    ClampCase{"Below", {-1000, 1000}, {520, 300}, {-1000, 740}},
                    ClampCase{"LargerThanWorkArea", {-500, 500}, {2500, 1200}, {-1920, 0}},
                    ClampCase{"ExtremeValues", {INT32_MAX, INT32_MIN}, {520, 300}, {-520, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BoundsCase {
  const char* name;
  const char* json;
  std::optional<PhysicalPosition> expected;
};

class ParseChatBounds : public testing::TestWithParam<BoundsCase> {};

TEST_P(ParseChatBounds, NumbersOnlySaturatedTo32Bits) {
  EXPECT_EQ(parse_chat_bounds(Json::parse(GetParam().json)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Window, ParseChatBounds,
    testing::Values(BoundsCase{"Valid", R"({"x": 1180, "y": 40})", PhysicalPosition{1180, 40}},
                    BoundsCase{"Negative", R"({"x": -1700, "y": -3})", PhysicalPosition{-1700, -3}},
                    BoundsCase{"FractionsDropped", R"({"x": 12.7, "y": -12.7})", PhysicalPosition{12, -12}},
                    BoundsCase{"HugeIntegers", R"({"x": 99999999999, "y": -99999999999})",
                               PhysicalPosition{INT32_MAX, INT32_MIN}},
                    BoundsCase{"HugeUnsigned", R"({"x": 18446744073709551615, "y": 0})", PhysicalPosition{INT32_MAX, 0}},
                    BoundsCase{"HugeFloats", R"({"x": 1e300, "y": -1e300})", PhysicalPosition{INT32_MAX, INT32_MIN}},
                    BoundsCase{"StringMember", R"({"x": "12", "y": 40})", std::nullopt},
                    BoundsCase{"Empty", R"({})", std::nullopt},
                    BoundsCase{"MissingY", R"({"x": 5})", std::nullopt},
                    BoundsCase{"NullMember", R"({"x": null, "y": 1})", std::nullopt},
                    BoundsCase{"BooleanMember", R"({"x": true, "y": 1})", std::nullopt},
                    BoundsCase{"NotAnObject", R"([1, 2])", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The saved file, as the settings store finds it at the first opening.
void write_window_json(FakeApp& app, const std::string& content) {
  std::ofstream(app.data_dir() / "window.json") << content;
}

struct RestoreCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no file at all
  PhysicalPosition expected;
};

class RestoreChat : public testing::TestWithParam<RestoreCase> {};

// Chat window 520 x 300 on a 1920 x 1040 work area at (0, 0): the default place is (1384, 48).
TEST_P(RestoreChat, SavedPlaceOrDefault) {
  FakeApp app;
  app.fake_windows.at("chat").outer = {520, 300};
  if (GetParam().file) write_window_json(app, *GetParam().file);
  auto restored = restore_chat_position(app);
  ASSERT_TRUE(restored) << restored.error();
  if (!*restored) {
    ASSERT_TRUE(place_chat_default(app));
  }
  EXPECT_EQ(app.fake_windows.at("chat").position, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Window, RestoreChat,
    testing::Values(RestoreCase{"Valid", R"({"chatBounds": {"x": 300, "y": 200}})", {300, 200}},
                    RestoreCase{"NoFile", std::nullopt, {1384, 48}},
                    RestoreCase{"NoChatBounds", R"({"other": 1})", {1384, 48}},
                    RestoreCase{"EmptyBounds", R"({"chatBounds": {}})", {1384, 48}},
                    RestoreCase{"StringMember", R"({"chatBounds": {"x": "12", "y": 40}})", {1384, 48}},
                    RestoreCase{"CorruptFile", R"({"chatBounds": {"x": 3)", {1384, 48}},
                    RestoreCase{"HugeNumbers", R"({"chatBounds": {"x": 1e40, "y": -99999999999999}})", {1400, 0}},
                    RestoreCase{"PartlyOffRightEdge", R"({"chatBounds": {"x": 1700, "y": 40}})", {1400, 40}},
                    RestoreCase{"DetachedMonitor", R"({"chatBounds": {"x": 5000, "y": 900}})", {1400, 740}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowPlacement, RestoreLandsOnNearestOfSeveralMonitors) {
  FakeApp app;
  app.fake_windows.monitors = {make_monitor("main", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}),
                               make_monitor("left", {-1280, 0, 1280, 1024}, {-1280, 24, 1280, 1000})};
  app.fake_windows.at("chat").outer = {520, 300};
  write_window_json(app, R"({"chatBounds": {"x": -3000, "y": 0}})");
  ASSERT_EQ(restore_chat_position(app), true);
  EXPECT_EQ(app.fake_windows.at("chat").position, (PhysicalPosition{-1280, 24}));
}

TEST(WindowPlacement, RestoreStepFailuresAreReturned) {
  FakeApp app;
  write_window_json(app, R"({"chatBounds": {"x": 1, "y": 2}})");
  app.fake_windows.fail("set_outer_position", "chat", "move refused");
  EXPECT_EQ(restore_chat_position(app), fail("move refused"));
  app.fake_windows.clear_failures();
  app.fake_windows.monitors_error = "randr gone";
  EXPECT_EQ(restore_chat_position(app), fail("randr gone"));
}

Json saved_bounds(FakeApp& app) {
  auto store = window_store(app);
  if (!store) return Json();
  return (*store)->get("chatBounds").value_or(Json());
}

TEST(WindowPlacement, PlacesGivenByTheProgramAreSavedHiddenOrNot) {
  FakeApp app;
  auto& chat = app.fake_windows.at("chat");
  chat.visible = false;
  ASSERT_TRUE(move_chat_window(app, {20, 48}));
  EXPECT_EQ(chat.position, (PhysicalPosition{20, 48}));
  EXPECT_EQ(saved_bounds(app), (Json{{"x", 20}, {"y", 48}}));
  // The restored place (clamped into the work area) and the default place are places given too.
  FakeApp restarted;
  restarted.fake_windows.at("chat").outer = {520, 300};
  write_window_json(restarted, R"({"chatBounds": {"x": 1700, "y": 40}})");
  ASSERT_EQ(restore_chat_position(restarted), true);
  EXPECT_EQ(saved_bounds(restarted), (Json{{"x", 1400}, {"y", 40}}));
  ASSERT_TRUE(place_chat_default(restarted));
  EXPECT_EQ(saved_bounds(restarted), (Json{{"x", 1384}, {"y", 48}}));

  auto& windows = app.fake_windows;
  windows.fail("set_outer_position", "chat", "move refused");
  EXPECT_EQ(move_chat_window(app, {300, 300}), fail("move refused"));
  EXPECT_EQ(saved_bounds(app), (Json{{"x", 20}, {"y", 48}})) << "a refused move saves nothing";
}

struct ReportCase {
  const char* name;
  std::string label;
  platform::WindowEvent::Kind kind;
  bool saved;
};

class ReportedMoves : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportedMoves, OnlyMovesOfTheChatWindowAreSaved) {
  FakeApp app;
  const ReportCase& c = GetParam();
  save_chat_position(app, c.label, {c.kind, {-1700, 33}});
  const Json expected = c.saved ? Json{{"x", -1700}, {"y", 33}} : Json();
  EXPECT_EQ(saved_bounds(app), expected);
}

using Kind = platform::WindowEvent::Kind;
INSTANTIATE_TEST_SUITE_P(Window, ReportedMoves,
                         testing::Values(ReportCase{"ChatMoved", "chat", Kind::Moved, true},
                                         ReportCase{"OtherWindowMoved", "island", Kind::Moved, false},
                                         ReportCase{"ChatResized", "chat", Kind::Resized, false},
                                         ReportCase{"ChatFocused", "chat", Kind::Focused, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WindowPlacement, RestoringTheSavedPlaceWritesNothing) {
  FakeApp app;
  app.fake_windows.at("chat").outer = {520, 300};
  write_window_json(app, R"({"chatBounds": {"x": 300, "y": 200}})");
  ASSERT_EQ(restore_chat_position(app), true);
  auto store = window_store(app);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->flush());
  EXPECT_EQ((*store)->writes(), 0u);
}

TEST(WindowPlacement, AMoveMadeAndThenReportedIsSavedOnce) {
  FakeApp app;
  app.fake_windows.at("chat").visible = true;
  ASSERT_TRUE(move_chat_window(app, {20, 48}));
  save_chat_position(app, "chat", {Kind::Moved, {20, 48}});
  auto store = window_store(app);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->flush());
  EXPECT_EQ((*store)->writes(), 1u);
  ASSERT_TRUE((*store)->flush());
  EXPECT_EQ((*store)->writes(), 1u) << "the report of the same place changed the store again";
}

TEST(WindowPlacement, SaveAfterCorruptFileRewritesIt) {
  FakeApp app;
  write_window_json(app, "not json at all");
  ASSERT_EQ(restore_chat_position(app), false);
  store_chat_position(app, {10, 20});
  ASSERT_TRUE((*window_store(app))->flush());
  std::ifstream in(app.data_dir() / "window.json");
  EXPECT_EQ(Json::parse(in), (Json{{"chatBounds", {{"x", 10}, {"y", 20}}}}));
}

struct CentreCase {
  const char* name;
  double scale;
  PhysicalSize outer_now;  // the old size, read before the resize reaches the window
  PhysicalSize inner_now;
  PhysicalPosition expected;
};

class CentreWithSize : public testing::TestWithParam<CentreCase> {};

// 480 x 460 asked for on a 1920 x 1040 work area at (0, 0).
TEST_P(CentreWithSize, UsesTheSizeAskedForNotTheOldOne) {
  FakeApp app;
  auto& window = app.fake_windows.at("permissions");
  window.scale = GetParam().scale;
  window.outer = GetParam().outer_now;
  window.inner = GetParam().inner_now;
  ASSERT_TRUE(center_window_with_size(app.windows(), "permissions", {480, 460}));
  EXPECT_EQ(window.position, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Window, CentreWithSize,
    testing::Values(CentreCase{"OldSizeStillRead", 1.0, {460, 600}, {460, 600}, {720, 290}},
                    CentreCase{"HalfUpdated", 1.0, {480, 600}, {460, 460}, {720, 290}},
                    CentreCase{"ScaleTwo", 2.0, {920, 1200}, {920, 1200}, {480, 60}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowPlacement, CentreWithSizeNeedsAMonitor) {
  FakeApp app;
  app.fake_windows.at("permissions").monitor.reset();
  EXPECT_EQ(center_window_with_size(app.windows(), "permissions", {480, 460}), fail("no monitor"));
}

TEST(WindowPlacement, PrepareStopsAtFirstReturnedFailure) {
  FakeApp app;
  app.fake_windows.fail("set_content_protected", "chat", "ignored");
  ASSERT_TRUE(prepare_overlay_window(app.windows(), "chat"));
  EXPECT_EQ(app.fake_windows.calls,
            (std::vector<std::string>{"set_always_on_top(chat,true)", "set_skip_taskbar(chat,true)",
                                      "set_visible_on_all_workspaces(chat,true)", "set_content_protected(chat,true)",
                                      "set_display_affinity(chat,0x11)"}));
  app.fake_windows.fail("set_skip_taskbar", "chat", "no hint");
  EXPECT_EQ(prepare_overlay_window(app.windows(), "chat"), fail("no hint"));
  EXPECT_EQ(app.fake_windows.calls.back(), "set_skip_taskbar(chat,true)");
}

}  // namespace
}  // namespace quorvane::window
