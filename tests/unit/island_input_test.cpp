// The island's input area: what the page draws while the island takes the mouse, nothing while it is
// click-through, and never the transparent rest of the window.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/thread_start.hpp"
#include "hotkeys/actions.hpp"
#include "support/hotkeys_fixture.hpp"
#include "window/helpers.hpp"
#include "window/island_tracker.hpp"

namespace quorvane::platform {
// Readable failures: "{130, 0, 460, 320}".
static void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}
}  // namespace quorvane::platform

namespace {

using quorvane::platform::Rect;
using Area = std::optional<std::vector<Rect>>;

class IslandInput : public quorvane::test::HotkeysFixture {
 protected:
  IslandInput() {
    set_overlay_active(true);
    set_interactable(true);
    place(1.0);
  }
  // The island as set-up makes it: 720 x 610 logical at the top centre of a 1920-wide screen.
  void place(double scale) {
    auto& w = win("island");
    w.visible = true;
    w.scale = scale;
    w.position = {static_cast<int32_t>(600 * scale), 0};
    w.outer = w.inner = {static_cast<uint32_t>(720 * scale), static_cast<uint32_t>(610 * scale)};
  }
  void start() {
    ASSERT_TRUE(quorvane::window::start_island_tracker(app));
    quorvane::window::stop_island_tracker();
  }
  Area area() { return app.fake_windows.input_area("island"); }
  // The island's input calls in order, click-through switches included.
  std::vector<std::string> input_calls() {
    std::vector<std::string> out;
    for (const auto& call : app.fake_windows.calls)
      if (call.starts_with("set_input_region(island") || call.starts_with("set_ignore_cursor_events(island"))
        out.push_back(call);
    return out;
  }
  void clear_calls() { app.fake_windows.calls.clear(); }
  bool expanded() {
    std::lock_guard lock(island().mutex);
    return island().expanded;
  }
};

struct AreaCase {
  const char* name;
  double scale;
  uint32_t pill_report;
  uint32_t panel_report;
  bool expanded;
  Rect area;  // logical
};

void PrintTo(const AreaCase& c, std::ostream* os) { *os << c.name; }

class IslandInputArea : public IslandInput, public testing::WithParamInterface<AreaCase> {};

// The sizes arrive through the page's report commands; the island then takes the mouse either open
// or, locked, while collapsed. Its input area is exactly the drawn shape.
TEST_P(IslandInputArea, IsWhatThePageDraws) {
  const AreaCase& c = GetParam();
  place(c.scale);
  start();
  quorvane::window::island_report_pill_width(app, c.pill_report);
  quorvane::window::island_report_panel_height(app, c.panel_report);
  if (c.expanded)
    quorvane::window::update_island_expanded(app, true);
  else
    quorvane::window::island_set_locked(app, true);
  ASSERT_EQ(expanded(), c.expanded);
  EXPECT_EQ(area(), Area(std::vector<Rect>{c.area}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, IslandInputArea,
    testing::Values(
        // The pill: the reported width by 38, centred in 720, 10 below the top.
        AreaCase{"PillDefault", 1.0, 380, 320, false, {170, 10, 380, 38}},
        AreaCase{"PillNarrowReportClamped", 1.0, 100, 320, false, {230, 10, 260, 38}},
        AreaCase{"PillWideReportClamped", 1.0, 5000, 320, false, {30, 10, 660, 38}},
        AreaCase{"PillOddWidthCoversTheHalfPixels", 1.0, 381, 320, false, {169, 10, 382, 38}},
        // The panel: 460 wide, centred, from the top, as high as reported but drawn at least 280.
        AreaCase{"PanelTall", 1.0, 380, 400, true, {130, 0, 460, 400}},
        AreaCase{"PanelShortIsDrawn280High", 1.0, 380, 120, true, {130, 0, 460, 280}},
        AreaCase{"PanelZeroReport", 1.0, 380, 0, true, {130, 0, 460, 280}},
        AreaCase{"PanelHugeReportClamped", 1.0, 380, 9999, true, {130, 0, 460, 460}},
        AreaCase{"PanelIgnoresAWidePill", 1.0, 660, 320, true, {130, 0, 460, 320}},
        // Scale 2: the window is 1440 x 1220 device pixels and the area stays in the page's pixels.
        AreaCase{"PillAtScale2", 2.0, 380, 320, false, {170, 10, 380, 38}},
        AreaCase{"PanelAtScale2", 2.0, 380, 400, true, {130, 0, 460, 400}}),
    [](const testing::TestParamInfo<AreaCase>& info) { return std::string(info.param.name); });

TEST_F(IslandInput, StartSetsThePillAreaAndLetsEverythingThrough) {
  start();
  EXPECT_EQ(input_calls(), (std::vector<std::string>{"set_input_region(island,170,10,380,38)",
                                                     "set_ignore_cursor_events(island,true)"}));
  EXPECT_EQ(area(), Area(std::vector<Rect>{}));
}

// Without a thread for the tracker start-up ends with the reason, the island left click-through.
TEST_F(IslandInput, ATrackerWithoutAThreadEndsStartUp) {
  quorvane::thread_start_hook::starts_left = 0;
  auto started = quorvane::window::start_island_tracker(app);
  quorvane::thread_start_hook::starts_left = -1;
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "cannot start the island tracker: cannot start a thread: Resource temporarily unavailable");
  EXPECT_EQ(input_calls(), (std::vector<std::string>{"set_input_region(island,170,10,380,38)",
                                                     "set_ignore_cursor_events(island,true)"}));
  EXPECT_EQ(area(), Area(std::vector<Rect>{}));
}

TEST_F(IslandInput, ExpandingSetsThePanelAreaBeforeTakingTheMouse) {
  start();
  clear_calls();
  // The pointer on the pill: the host's hit test reads the cursor, not input events, so an island
  // that lets every click through still opens.
  app.fake_windows.cursor = {600 + 360, 29};
  quorvane::window::island_tick(app);
  ASSERT_TRUE(expanded());
  EXPECT_EQ(input_calls(), (std::vector<std::string>{"set_input_region(island,130,0,460,320)",
                                                     "set_ignore_cursor_events(island,false)"}));
  EXPECT_EQ(area(), Area(std::vector<Rect>{{130, 0, 460, 320}}));

  // Leaving the panel collapses it: the pill's area is kept for later, and nothing takes the mouse.
  clear_calls();
  app.fake_windows.cursor = {600 + 360, 400};
  quorvane::window::island_tick(app);
  ASSERT_FALSE(expanded());
  EXPECT_EQ(input_calls(), (std::vector<std::string>{"set_input_region(island,170,10,380,38)",
                                                     "set_ignore_cursor_events(island,true)"}));
  EXPECT_EQ(area(), Area(std::vector<Rect>{}));
}

TEST_F(IslandInput, EveryReportReappliesTheOpenPanelsArea) {
  start();
  quorvane::window::update_island_expanded(app, true);
  quorvane::window::island_report_panel_height(app, 400);
  EXPECT_EQ(area(), Area(std::vector<Rect>{{130, 0, 460, 400}}));
  quorvane::window::island_report_panel_height(app, 200);
  EXPECT_EQ(area(), Area(std::vector<Rect>{{130, 0, 460, 280}}));
  // The pill is not drawn while the panel is open.
  quorvane::window::island_report_pill_width(app, 600);
  EXPECT_EQ(area(), Area(std::vector<Rect>{{130, 0, 460, 280}}));
  quorvane::window::collapse_island(app);
  EXPECT_EQ(win("island").input_region, Area(std::vector<Rect>{{60, 10, 600, 38}}));
}

TEST_F(IslandInput, ReportsWhileClickThroughWaitUntilTheIslandTakesTheMouse) {
  start();
  clear_calls();
  quorvane::window::island_report_pill_width(app, 500);
  EXPECT_EQ(input_calls(), (std::vector<std::string>{"set_input_region(island,110,10,500,38)"}));
  EXPECT_EQ(area(), Area(std::vector<Rect>{}));
  // Interactable and collapsed: still click-through.
  quorvane::hotkeys::apply_interactability(app);
  EXPECT_EQ(area(), Area(std::vector<Rect>{}));
  // Locking while collapsed takes the mouse over the pill only.
  quorvane::window::island_set_locked(app, true);
  EXPECT_EQ(area(), Area(std::vector<Rect>{{110, 10, 500, 38}}));
}

TEST_F(IslandInput, ClickThroughOverlayEmptiesTheAreaAndShowingBringsThePillBack) {
  start();
  quorvane::window::update_island_expanded(app, true);
  ASSERT_EQ(area(), Area(std::vector<Rect>{{130, 0, 460, 320}}));

  set_interactable(false);
  quorvane::hotkeys::apply_interactability(app);
  EXPECT_FALSE(expanded());
  EXPECT_EQ(area(), Area(std::vector<Rect>{}));
  // Expanding is refused while click-through and leaves the area empty.
  quorvane::window::island_expand(app);
  EXPECT_EQ(area(), Area(std::vector<Rect>{}));

  // Hidden, then shown by the gate: the shown island takes the mouse over its pill, not the window.
  set_interactable(true);
  quorvane::window::hide_window(app, "island");
  EXPECT_EQ(area(), Area(std::vector<Rect>{}));
  ASSERT_TRUE(quorvane::window::show_window(app, "island"));
  EXPECT_EQ(area(), Area(std::vector<Rect>{{170, 10, 380, 38}}));
  quorvane::hotkeys::apply_interactability(app);
  EXPECT_EQ(area(), Area(std::vector<Rect>{}));
}

TEST_F(IslandInput, UnreadableWindowSizeFallsBackToTheMadeSize) {
  start();
  app.fake_windows.fail("inner_size", "island", "gone");
  quorvane::window::update_island_expanded(app, true);
  EXPECT_EQ(area(), Area(std::vector<Rect>{{130, 0, 460, 320}}));
}

}  // namespace
