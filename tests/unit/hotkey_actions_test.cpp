#include <gtest/gtest.h>

#include "hotkeys/actions.hpp"
#include "hotkeys/registration.hpp"
#include "shell/settings_store.hpp"
#include "window/placement.hpp"
#include "support/hotkeys_fixture.hpp"

namespace {

using quorvane::Json;
using quorvane::platform::PhysicalPosition;
using quorvane::platform::PhysicalSize;
using quorvane::platform::Rect;
using quorvane::platform::ShortcutState;
using quorvane::test::make_monitor;
using Calls = std::vector<std::string>;

struct MoveCase {
  const char* name;
  Rect work_area;
  PhysicalSize size;
  PhysicalPosition from;
  int direction;
  PhysicalPosition to;
};

class ChatEdgePosition : public testing::TestWithParam<MoveCase> {};

TEST_P(ChatEdgePosition, KeepsTheWindowInsideTheWorkArea) {
  const MoveCase& c = GetParam();
  EXPECT_EQ(quorvane::hotkeys::chat_edge_position(c.work_area, c.size, c.from, c.direction), c.to);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ChatEdgePosition,
    testing::Values(
        MoveCase{"Left", {0, 0, 1920, 1040}, {520, 300}, {1380, 700}, -1, {20, 700}},
        MoveCase{"Right", {0, 0, 1920, 1040}, {520, 300}, {20, 700}, +1, {1380, 700}},
        MoveCase{"WiderThanAreaLeft", {0, 0, 1920, 1040}, {2000, 300}, {100, 100}, -1, {0, 100}},
        MoveCase{"WiderThanAreaRight", {0, 0, 1920, 1040}, {2000, 300}, {100, 100}, +1, {0, 100}},
        MoveCase{"AboveTheArea", {0, 40, 1920, 1000}, {520, 300}, {500, -30}, -1, {20, 40}},
        MoveCase{"BelowTheArea", {0, 0, 1920, 1040}, {520, 300}, {500, 900}, +1, {1380, 740}},
        MoveCase{"TallerThanArea", {0, 0, 1920, 1040}, {520, 1200}, {500, 300}, +1, {1380, 0}},
        MoveCase{"SecondMonitorRight", {1920, 0, 2560, 1400}, {520, 300}, {2000, 50}, +1, {3940, 50}},
        MoveCase{"MonitorLeftOfOrigin", {-1280, 100, 1280, 984}, {520, 300}, {-600, 500}, -1, {-1260, 500}},
        MoveCase{"HugeAreaSaturates", {2147483000, 0, 2147483647, 1040}, {520, 300}, {0, 0}, +1, {2147483647, 0}}),
    [](const testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

class Actions : public quorvane::test::HotkeysFixture {
 protected:
  Actions() {
    set_overlay_active(true);
    win("chat").visible = true;
    win("island").visible = true;
  }
};

TEST_F(Actions, MoveChatUsesItsMonitorOrTheNearestOne) {
  auto& fw = app.fake_windows;
  fw.monitors.push_back(make_monitor("right", {1920, 0, 1280, 1024}, {1920, 0, 1280, 984}));
  win("chat").outer = {520, 300};
  win("chat").position = {2000, 100};
  win("chat").monitor = 1;
  ASSERT_TRUE(quorvane::hotkeys::move_chat(app, +1));
  EXPECT_EQ(win("chat").position, (PhysicalPosition{2660, 100}));

  // Off every monitor, far to the right: the right monitor is nearest.
  win("chat").monitor = std::nullopt;
  win("chat").position = {9000, 100};
  ASSERT_TRUE(quorvane::hotkeys::move_chat(app, -1));
  EXPECT_EQ(win("chat").position, (PhysicalPosition{1940, 100}));
}

TEST_F(Actions, MoveChatWhileHiddenSavesTheNewPlace) {
  // A hidden window reports no move, so the place the move gave is saved by the move itself.
  win("chat").visible = false;
  win("chat").outer = {520, 300};
  win("chat").position = {1380, 700};
  ASSERT_TRUE(quorvane::hotkeys::move_chat(app, -1));
  auto store = quorvane::window::window_store(app);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->get("chatBounds"), (Json{{"x", 20}, {"y", 700}}));
  ASSERT_TRUE(quorvane::hotkeys::move_chat(app, +1));
  EXPECT_EQ((*store)->get("chatBounds"), (Json{{"x", 1380}, {"y", 700}}));
}

TEST_F(Actions, MoveChatReturnsTheFirstFailureWithoutMoving) {
  win("chat").position = {700, 100};
  app.fake_windows.fail("outer_position", "chat", "position unreadable");
  auto moved = quorvane::hotkeys::move_chat(app, -1);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "position unreadable");
  EXPECT_TRUE(app.fake_windows.calls_matching("set_outer_position").empty());

  app.fake_windows.clear_failures();
  app.fake_windows.monitors.clear();
  win("chat").monitor = std::nullopt;
  EXPECT_EQ(quorvane::hotkeys::move_chat(app, -1).error(), "no monitor");

  app.fake_windows.remove("chat");
  EXPECT_EQ(quorvane::hotkeys::move_chat(app, -1).error(), "window 'chat' not found");
}

TEST_F(Actions, PagesActionsAreRelayedOnPressOnly) {
  quorvane::hotkeys::register_hotkeys(app, quorvane::hotkeys::default_hotkey_config());
  ASSERT_TRUE(shortcuts.press("Control+Digit2", ShortcutState::Released));
  EXPECT_TRUE(app.events.empty());
  ASSERT_TRUE(shortcuts.press("Control+Digit2"));
  ASSERT_TRUE(shortcuts.press("Control+Alt+ArrowDown"));
  ASSERT_EQ(app.events.size(), 2u);
  EXPECT_EQ(app.events[0], (std::pair<std::string, Json>{"hotkey", Json{{"action", "explain_screen"}}}));
  EXPECT_EQ(app.events[1], (std::pair<std::string, Json>{"hotkey", Json{{"action", "scroll_down"}}}));
  EXPECT_FALSE(app.exit_code);

  ASSERT_TRUE(shortcuts.press("Control+Alt+KeyQ"));
  EXPECT_EQ(app.exit_code, 0);
}

TEST_F(Actions, FailedActionIsLoggedAndDropped) {
  quorvane::hotkeys::register_hotkeys(app, quorvane::hotkeys::default_hotkey_config());
  app.emit_error = "no pages";
  app.fake_windows.remove("chat");
  testing::internal::CaptureStderr();
  shortcuts.press("Control+Digit4");
  shortcuts.press("Control+ArrowLeft");
  shortcuts.press("Control+Digit1");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorvane: shortcut 'new_question' failed: no pages\n"
            "Quorvane: shortcut 'move_chat_left' failed: window 'chat' not found\n"
            "Quorvane: shortcut 'toggle_visibility' failed: window 'chat' not found\n");
}

TEST_F(Actions, ToggleVisibilityHidesThenShowsTheOverlay) {
  {
    auto& state = island();
    std::lock_guard lock(state.mutex);
    state.expanded = true;
  }
  auto hidden = quorvane::hotkeys::toggle_overlay_visibility(app);
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(*hidden);
  EXPECT_FALSE(win("chat").visible);
  EXPECT_FALSE(win("island").visible);
  EXPECT_TRUE(win("chat").ignore_cursor_events);
  EXPECT_TRUE(win("island").ignore_cursor_events);
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"island:expanded"}));
  EXPECT_EQ(app.fake_windows.calls_matching("hide("), (Calls{"hide(chat)", "hide(island)"}));

  app.fake_windows.calls.clear();
  auto shown = quorvane::hotkeys::toggle_overlay_visibility(app);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(*shown);
  EXPECT_TRUE(win("chat").visible);
  EXPECT_TRUE(win("island").visible);
  // Excluded before showing; the island raised; click-through re-applied for a collapsed island.
  EXPECT_EQ(app.fake_windows.calls_matching("set_display_affinity"),
            (Calls{"set_display_affinity(chat,0x11)", "set_display_affinity(island,0x11)"}));
  EXPECT_LT(std::ranges::find(app.fake_windows.calls, "set_display_affinity(chat,0x11)"),
            std::ranges::find(app.fake_windows.calls, "show(chat)"));
  EXPECT_EQ(win("island").raised, 1);
  EXPECT_FALSE(win("chat").ignore_cursor_events);
  EXPECT_TRUE(win("island").ignore_cursor_events);
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"island:expanded", "interactability-changed"}));
}

TEST_F(Actions, ToggleVisibilityStopsAtTheFirstFailure) {
  app.fake_windows.fail("hide", "island", "cannot hide");
  auto result = quorvane::hotkeys::toggle_overlay_visibility(app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cannot hide");
  EXPECT_FALSE(win("chat").visible);  // not undone

  set_overlay_active(false);
  app.fake_windows.calls.clear();
  EXPECT_EQ(quorvane::hotkeys::toggle_overlay_visibility(app), false);
  EXPECT_TRUE(app.fake_windows.calls.empty());
}

TEST_F(Actions, ToggleInteractabilityFlipsAndApplies) {
  quorvane::hotkeys::register_hotkeys(app, quorvane::hotkeys::default_hotkey_config());
  {
    auto& state = island();
    std::lock_guard lock(state.mutex);
    state.expanded = true;
  }
  shortcuts.press("Control+Digit9");
  EXPECT_FALSE(quorvane::window::is_interactable(app));
  EXPECT_TRUE(win("chat").ignore_cursor_events);
  EXPECT_TRUE(win("island").ignore_cursor_events);
  EXPECT_EQ(app.events, (std::vector<std::pair<std::string, Json>>{{"island:expanded", false},
                                                                  {"interactability-changed", false}}));

  app.events.clear();
  shortcuts.press("Control+Digit9");
  EXPECT_TRUE(quorvane::window::is_interactable(app));
  EXPECT_FALSE(win("chat").ignore_cursor_events);
  EXPECT_TRUE(win("island").ignore_cursor_events);  // collapsed: stays click-through
  EXPECT_EQ(app.events, (std::vector<std::pair<std::string, Json>>{{"interactability-changed", true}}));
}

}  // namespace
