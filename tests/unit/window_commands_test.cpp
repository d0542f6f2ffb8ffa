/*
 * Drives the gate and window commands through one shell::CommandTable on the hotkeys fixture's
 * fake app. invoke dispatches a command by name and captures the single reply passed to its
 * callback. The tests then compare that reply, the window calls the fake recorded (often filtered
 * to one kind), and the events sent. Parameter tables pin how set_chat_height turns a requested
 * height into size limits and a new size, and how set_opaque_area turns a card and thumbnails into
 * a drawn layout.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gate/commands.hpp"
#include "shell/commands.hpp"
#include "support/hotkeys_fixture.hpp"
#include "window/commands.hpp"

namespace quorvane::window {
namespace {

using Calls = std::vector<std::string>;

class WindowCommands : public test::HotkeysFixture {
 protected:
  // Both command sets share one table, so a test can mix gate commands such as advance_after_auth
  // with window commands on the same app.
  WindowCommands() {
    gate::register_gate_commands(table);
    register_window_commands(table);
  }

  // dispatch returns whether the name is known, and the reply comes through the callback. reply is
  // read only after dispatch returns, so a reply sent later counts as missing. In that case a "no
  // reply" error is returned so the caller's own comparison still runs.
  Result<Json> invoke(const std::string& name, Json args = Json::object()) {
    std::optional<Result<Json>> reply;
    bool found = table.dispatch(app, name, std::move(args), [&](Result<Json> r) { reply = std::move(r); });
    EXPECT_TRUE(found) << name;
    EXPECT_TRUE(reply.has_value()) << name;
    return reply.value_or(fail("no reply"));
  }

  shell::CommandTable table;
};

// The overlay starts inactive and interactable. advance_after_auth enters it and announces the
// gate as "overlay"; exit_overlay leaves it.
TEST_F(WindowCommands, FlagsAtStartAndAfterEntry) {
  EXPECT_EQ(invoke("is_overlay_active"), Json(false));
  EXPECT_EQ(invoke("overlay_interactable"), Json(true));
  EXPECT_EQ(invoke("advance_after_auth"), Json(nullptr));
  EXPECT_EQ(invoke("is_overlay_active"), Json(true));
  EXPECT_EQ(app.events.back(), (std::pair<std::string, Json>{"gate", "overlay"}));
  EXPECT_EQ(invoke("exit_overlay"), Json(nullptr));
  EXPECT_EQ(invoke("is_overlay_active"), Json(false));
}

// Errors come back as the reply's text: the not-found message for a missing window, and the fake's
// own text for a failing show during enter_overlay.
TEST_F(WindowCommands, GateCommandsReplyTheirErrorText) {
  app.fake_windows.remove("permissions");
  EXPECT_EQ(invoke("show_permissions"), fail("window 'permissions' not found"));
  EXPECT_EQ(invoke("show_login"), Json(nullptr));
  EXPECT_EQ(invoke("sign_out"), Json(nullptr));
  app.fake_windows.fail("show", "chat", "cannot map");
  EXPECT_EQ(invoke("enter_overlay"), fail("cannot map"));
}

// asked is in logical pixels, while inner is the current inner size in physical pixels, divided by
// scale to get logical ones. resize lists the set_ calls expected, in order.
struct HeightCase {
  const char* name;
  double asked;
  platform::PhysicalSize inner;
  double scale;
  std::optional<Calls> resize;  // nullopt: nothing changes
};

class ChatHeight : public WindowCommands, public testing::WithParamInterface<HeightCase> {};

// Only set_ calls are compared, so reads of the size don't count. Traced cases: 159.4 rounds to
// 159 and is raised to 160, 700 is lowered to 620, and 300.5 becomes 301. At scale 2, an inner
// 1600 x 600 is 800 x 300 logical, so asking 300 changes nothing and asking 400 keeps width 800.
// Widths below 520 widen to 520. The minimum and maximum height are both set to the new height.
TEST_P(ChatHeight, RoundsClampsAndFixesTheHeight) {
  win("chat").inner = GetParam().inner;
  win("chat").scale = GetParam().scale;
  EXPECT_EQ(invoke("set_chat_height", {{"height", GetParam().asked}}), Json(nullptr));
  Calls changes;
  for (const auto& call : app.fake_windows.calls)
    if (call.starts_with("set_")) changes.push_back(call);
  EXPECT_EQ(changes, GetParam().resize.value_or(Calls{}));
}

INSTANTIATE_TEST_SUITE_P(
    Window, ChatHeight,
    testing::Values(
        HeightCase{"BelowMinimum", 159.4, {600, 300}, 1.0,
                   Calls{"set_min_size(chat,520,160)", "set_max_size(chat,10000,160)", "set_size(chat,600,160)"}},
        HeightCase{"AboveMaximum", 700, {600, 300}, 1.0,
                   Calls{"set_min_size(chat,520,620)", "set_max_size(chat,10000,620)", "set_size(chat,600,620)"}},
        HeightCase{"HalfRoundsUp", 300.5, {600, 300}, 1.0,
                   Calls{"set_min_size(chat,520,301)", "set_max_size(chat,10000,301)", "set_size(chat,600,301)"}},
        HeightCase{"SameHeightDoesNothing", 300, {600, 300}, 1.0, std::nullopt},
        HeightCase{"WithinHalfAPixelDoesNothing", 300.49, {600, 300}, 1.0, std::nullopt},
        HeightCase{"NarrowWindowWidens", 400, {400, 300}, 1.0,
                   Calls{"set_min_size(chat,520,400)", "set_max_size(chat,10000,400)", "set_size(chat,520,400)"}},
        HeightCase{"WideWindowKeepsWidth", 400, {800, 300}, 1.0,
                   Calls{"set_min_size(chat,520,400)", "set_max_size(chat,10000,400)", "set_size(chat,800,400)"}},
        HeightCase{"ScaleTwoComparesLogical", 300, {1600, 600}, 2.0, std::nullopt},
        HeightCase{"ScaleTwoWidthInLogicalPixels", 400, {1600, 600}, 2.0,
                   Calls{"set_min_size(chat,520,400)", "set_max_size(chat,10000,400)", "set_size(chat,800,400)"}},
        HeightCase{"NegativeHeight", -50, {600, 300}, 1.0,
                   Calls{"set_min_size(chat,520,160)", "set_max_size(chat,10000,160)", "set_size(chat,600,160)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused maximum leaves the minimum that was already set. A failing size read is returned as it
// is, a height that is not a number is refused, and a missing chat window gives its not-found
// text.
TEST_F(WindowCommands, ChatHeightFailures) {
  app.fake_windows.fail("set_max_size", "chat", "hints refused");
  EXPECT_EQ(invoke("set_chat_height", {{"height", 400}}), fail("hints refused"));
  // The minimum set before the failure stays.
  EXPECT_EQ(app.fake_windows.calls_matching("set_"), (Calls{"set_min_size(chat,520,400)", "set_max_size(chat,10000,400)"}));
  app.fake_windows.fail("inner_size", "chat", "no size");
  EXPECT_EQ(invoke("set_chat_height", {{"height", 400}}), fail("no size"));
  EXPECT_FALSE(invoke("set_chat_height", {{"height", "tall"}}));
  app.fake_windows.remove("chat");
  EXPECT_EQ(invoke("set_chat_height", {{"height", 400}}), fail("window 'chat' not found"));
}

// The chat page's card and the thumbnails above it reach the window's shape, each thumbnail cut to
// the whole pixels it covers; a report without a top or pieces is the card alone.
TEST_F(WindowCommands, OpaqueAreaShapesTheChatWindow) {
  // Every piece sits at y 6 and is 54 high; only x, width and radius vary.
  auto piece = [](double x, double width, double radius) {
    return Json{{"x", x}, {"y", 6}, {"width", width}, {"height", 54}, {"radius", radius}};
  };
  // The card is always inset 6 with radius 16; update merges in the top and pieces under test.
  auto card = [](Json more) {
    Json args{{"inset", 6}, {"radius", 16}};
    args.update(more);
    return args;
  };
  const Json thumbnails = Json::array({piece(-94.5, 122, 9), piece(289.25, 85.2, 8.5), piece(10, 0.5, 9)});
  // Traced from the expected layout: top 71.2 rounds up to 72. The piece from -94.5 to 27.5 covers
  // whole pixels -94 to 27, so its width is 121. The piece from 289.25 to 374.45 becomes x 290,
  // width 84. Radius 8.5 becomes 9. The piece 0.5 wide covers no whole pixel and is dropped. The
  // second report, with no top and no pieces, records just 0.
  EXPECT_EQ(invoke("set_opaque_area", card({{"top", 71.2}, {"pieces", thumbnails}})), Json(nullptr));
  EXPECT_EQ(invoke("set_opaque_area", card(Json::object())), Json(nullptr));
  EXPECT_EQ(app.fake_windows.calls_matching("set_drawn_layout"),
            (Calls{"set_drawn_layout(chat,72;-94,6,121,54,9;290,6,84,54,9)", "set_drawn_layout(chat,0)"}));

  Json many = Json::array();
  // Forty pieces are more than the command accepts as a short list.
  for (int i = 0; i < 40; ++i) many.push_back(piece(0, 1, 0));
  Json no_height = piece(1, 1, 0);
  no_height.erase("height");
  struct Bad {
    const char* what;
    Json args;
    std::string error;
  } bad[] = {
      {"pieces not a list", card({{"pieces", "all"}}), "the opaque area's pieces are not a short list"},
      {"too many pieces", card({{"pieces", many}}), "the opaque area's pieces are not a short list"},
      {"a piece without a height", card({{"pieces", Json::array({no_height})}}), "an opaque area's piece is not a rectangle"},
      {"a piece far away", card({{"pieces", Json::array({piece(1e9, 1, 0)})}}), "the opaque area is out of range"},
      {"a negative top", card({{"top", -1}}), "the opaque area is out of range"},
      {"a top that is not a number", card({{"top", "low"}}), ""},
  };
  // An empty expected error means only the refusal is checked, not its text.
  for (auto& b : bad) {
    const auto reply = invoke("set_opaque_area", b.args);
    ASSERT_FALSE(reply) << b.what;
    if (!b.error.empty()) {
      EXPECT_EQ(reply.error(), b.error) << b.what;
    }
  }
  // A refused report changes nothing.
  EXPECT_EQ(app.fake_windows.calls_matching("set_drawn_layout").size(), 2u);
}

// Traced alphas: 0.1 gives 51, 0.5 gives 128 and 0.9 gives 230. The target defaults to chat
// whether window is absent or null. A window value that is not a string is refused.
TEST_F(WindowCommands, WindowOpacity) {
  EXPECT_EQ(invoke("set_window_opacity", {{"opacity", 0.1}}), Json(nullptr));
  EXPECT_EQ(win("chat").alpha, 51);
  EXPECT_EQ(invoke("set_window_opacity", {{"opacity", 0.5}, {"window", "island"}}), Json(nullptr));
  EXPECT_EQ(win("island").alpha, 128);
  EXPECT_EQ(invoke("set_window_opacity", {{"opacity", 0.9}, {"window", nullptr}}), Json(nullptr));
  EXPECT_EQ(win("chat").alpha, 230);
  EXPECT_EQ(invoke("set_window_opacity", {{"opacity", 0.5}, {"window", "sidebar"}}), fail("window 'sidebar' not found"));
  EXPECT_EQ(invoke("set_window_opacity", Json::object()),
            fail("invalid args `opacity` for command `set_window_opacity`: command set_window_opacity missing required "
                 "key opacity"));
  EXPECT_FALSE(invoke("set_window_opacity", {{"opacity", 0.5}, {"window", 3}}));
}

// expanded must be a boolean, but the command then touches no window and sends no event.
TEST_F(WindowCommands, IslandExpandedIsCheckedAndIgnored) {
  EXPECT_EQ(invoke("set_island_expanded", {{"expanded", true}}), Json(nullptr));
  EXPECT_TRUE(app.fake_windows.calls.empty());
  EXPECT_TRUE(app.events.empty());
  EXPECT_FALSE(invoke("set_island_expanded"));
  EXPECT_FALSE(invoke("set_island_expanded", {{"expanded", "yes"}}));
}

// With the other windows removed, only chat gets the exclusion call, so absent windows are
// skipped, not reported.
TEST_F(WindowCommands, RefreshCaptureExclusion) {
  for (const char* label : {"island", "login", "permissions"}) app.fake_windows.remove(label);
  EXPECT_EQ(invoke("refresh_capture_exclusion"), Json(nullptr));
  EXPECT_EQ(app.fake_windows.calls, (Calls{"set_display_affinity(chat,0x11)"}));
}

// Windows are handled chat first, then island. The first failure ends the command, so no later
// window is reached.
TEST_F(WindowCommands, RefreshCaptureExclusionStopsAtFirstFailure) {
  app.fake_windows.fail("set_display_affinity", "island", "lost");
  EXPECT_EQ(invoke("refresh_capture_exclusion"), fail("lost"));
  EXPECT_EQ(app.fake_windows.calls, (Calls{"set_display_affinity(chat,0x11)", "set_display_affinity(island,0x11)"}));
}

// The island is raised only while the overlay is active. Only in that state is a missing island an
// error.
TEST_F(WindowCommands, BringIslandFront) {
  EXPECT_EQ(invoke("bring_island_front"), Json(nullptr));
  EXPECT_TRUE(app.fake_windows.calls.empty());  // not in the overlay: nothing to raise
  set_overlay_active(true);
  EXPECT_EQ(invoke("bring_island_front"), Json(nullptr));
  EXPECT_EQ(win("island").raised, 1);
  app.fake_windows.remove("island");
  EXPECT_EQ(invoke("bring_island_front"), fail("window 'island' not found"));
}

// An unknown name is declined by dispatch returning false.
TEST_F(WindowCommands, UnknownNameIsDeclined) {
  EXPECT_FALSE(table.dispatch(app, "set_theme", Json::object(), [](const Result<Json>&) {}));
}

}  // namespace
}  // namespace quorvane::window
