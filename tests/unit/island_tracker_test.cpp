#include <algorithm>
#include "window/island_tracker.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "hotkeys/commands.hpp"
#include "shell/commands.hpp"
#include "window/commands.hpp"
#include "support/hotkeys_fixture.hpp"

namespace {

using quorvane::Json;
using quorvane::window::IslandChange;
using quorvane::window::IslandFrame;

struct HitCase {
  const char* name;
  IslandFrame frame;
  uint32_t pill_width;
  uint32_t panel_height;
  bool locked;
  bool expanded;
  double cx, cy;
  IslandChange change;
};

constexpr IslandFrame kFrame{1.0, {600, 10}, 720};
constexpr IslandFrame kScaled{1.5, {900, 15}, 1080};

class IslandDecision : public testing::TestWithParam<HitCase> {};

TEST_P(IslandDecision, FollowsThePillAndPanelBoxes) {
  const HitCase& c = GetParam();
  EXPECT_EQ(quorvane::window::island_decision(c.cx, c.cy, c.frame, c.pill_width, c.panel_height, c.locked,
                                              c.expanded),
            c.change);
}

// Pill box at scale 1: x 764..1156, y 14..64. Panel box with height 320: x 730..1190, y 10..330.
INSTANTIATE_TEST_SUITE_P(
    Positions, IslandDecision,
    testing::Values(
        HitCase{"PillTopLeftCorner", kFrame, 380, 320, false, false, 764, 14, IslandChange::Expand},
        HitCase{"LeftOfPill", kFrame, 380, 320, false, false, 763, 14, IslandChange::None},
        HitCase{"PillBottomRightCorner", kFrame, 380, 320, false, false, 1156, 64, IslandChange::Expand},
        HitCase{"RightOfPill", kFrame, 380, 320, false, false, 1157, 64, IslandChange::None},
        HitCase{"AbovePill", kFrame, 380, 320, false, false, 900, 13, IslandChange::None},
        HitCase{"BelowPill", kFrame, 380, 320, false, false, 900, 65, IslandChange::None},
        HitCase{"LockPlaysNoPartCollapsed", kFrame, 380, 320, true, false, 900, 30, IslandChange::Expand},
        HitCase{"PanelBottomRightCorner", kFrame, 380, 320, false, true, 1190, 330, IslandChange::None},
        HitCase{"PanelTopLeftCorner", kFrame, 380, 320, false, true, 730, 10, IslandChange::None},
        HitCase{"RightOfPanel", kFrame, 380, 320, false, true, 1191, 330, IslandChange::Collapse},
        HitCase{"BelowPanel", kFrame, 380, 320, false, true, 900, 331, IslandChange::Collapse},
        HitCase{"AbovePanel", kFrame, 380, 320, false, true, 900, 9, IslandChange::Collapse},
        HitCase{"LockedStaysOpen", kFrame, 380, 320, true, true, 0, 0, IslandChange::None},
        HitCase{"ScaledPillCorner", kScaled, 380, 320, false, false, 1146, 21, IslandChange::Expand},
        HitCase{"ScaledLeftOfPill", kScaled, 380, 320, false, false, 1144.5, 21, IslandChange::None},
        HitCase{"ScaledPanelEdge", kScaled, 380, 320, false, true, 1785, 495, IslandChange::None},
        HitCase{"ScaledOutsidePanel", kScaled, 380, 320, false, true, 1786.5, 495, IslandChange::Collapse},
        // Unreported sizes are clamped: pill 0 -> 260 (box x 824..1096), 5000 -> 660 (x 624..1296).
        HitCase{"PillClampedUp", kFrame, 0, 320, false, false, 824, 14, IslandChange::Expand},
        HitCase{"PillClampedUpOutside", kFrame, 0, 320, false, false, 823, 14, IslandChange::None},
        HitCase{"PillClampedDown", kFrame, 5000, 320, false, false, 1296, 14, IslandChange::Expand},
        HitCase{"PillClampedDownOutside", kFrame, 5000, 320, false, false, 1297, 14, IslandChange::None},
        // Where a pill wider than the panel reaches past it, the panel it opened stays open.
        HitCase{"WidePillBesideThePanel", kFrame, 5000, 320, false, true, 1296, 30, IslandChange::None},
        HitCase{"BelowWidePillBesideThePanel", kFrame, 5000, 320, false, true, 1296, 65, IslandChange::Collapse},
        // Panel height 0 -> 38 (bottom 48), 9999 -> 460 (bottom 470).
        HitCase{"PanelClampedUp", kFrame, 380, 0, false, true, 900, 48, IslandChange::None},
        HitCase{"PanelClampedUpOutside", kFrame, 380, 0, false, true, 740, 49, IslandChange::Collapse},
        HitCase{"PanelShorterThanThePill", kFrame, 380, 0, false, true, 900, 64, IslandChange::None},
        HitCase{"PanelClampedDown", kFrame, 380, 9999, false, true, 900, 470, IslandChange::None},
        HitCase{"PanelClampedDownOutside", kFrame, 380, 9999, false, true, 900, 471, IslandChange::Collapse}),
    [](const testing::TestParamInfo<HitCase>& info) { return std::string(info.param.name); });

class Island : public quorvane::test::HotkeysFixture {
 protected:
  Island() {
    set_overlay_active(true);
    win("island").visible = true;
    win("island").position = {600, 10};
    win("island").outer = {720, 610};
    reset();
  }
  // What start_island_tracker does before its thread starts.
  void reset() {
    auto& state = island();
    std::lock_guard lock(state.mutex);
    state.pill_width = quorvane::window::kDefaultPillWidth;
    state.panel_height = quorvane::window::kDefaultPanelHeight;
  }
  bool expanded() {
    std::lock_guard lock(island().mutex);
    return island().expanded;
  }
  void move_to(int32_t x, int32_t y) {
    app.fake_windows.cursor = {x, y};
    quorvane::window::island_tick(app);
  }
  quorvane::Result<Json> command(const std::string& name, Json args) {
    quorvane::shell::CommandTable table;
    quorvane::hotkeys::register_hotkeys_commands(table);
    quorvane::window::register_window_commands(table);
    std::optional<quorvane::Result<Json>> reply;
    EXPECT_TRUE(table.dispatch(app, name, std::move(args), [&](quorvane::Result<Json> r) { reply = std::move(r); }));
    app.run_pending();
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(quorvane::fail("no reply"));
  }
};

TEST_F(Island, PointerOnPillExpandsAndLeavingThePanelCollapses) {
  move_to(0, 0);
  EXPECT_FALSE(expanded());
  move_to(764, 14);
  EXPECT_TRUE(expanded());
  EXPECT_FALSE(win("island").ignore_cursor_events);
  EXPECT_EQ(win("island").raised, 1);
  move_to(1000, 300);  // inside the panel
  move_to(1190, 330);
  EXPECT_TRUE(expanded());
  move_to(1191, 330);
  EXPECT_FALSE(expanded());
  EXPECT_TRUE(win("island").ignore_cursor_events);
  EXPECT_EQ(app.events, (std::vector<std::pair<std::string, Json>>{{"island:expanded", true},
                                                                  {"island:expanded", false}}));
  EXPECT_EQ(win("island").raised, 1);
}

TEST_F(Island, NothingHappensWhileClickThroughHiddenOrUnreadable) {
  // The idle overlay's tick: click-through or hidden, it asks the window system nothing.
  set_interactable(false);
  app.fake_windows.calls.clear();
  move_to(764, 14);
  EXPECT_FALSE(expanded());
  EXPECT_EQ(app.fake_windows.calls, std::vector<std::string>{});
  set_interactable(true);

  win("island").visible = false;
  app.fake_windows.calls.clear();
  move_to(764, 14);
  EXPECT_FALSE(expanded());
  EXPECT_EQ(app.fake_windows.calls, (std::vector<std::string>{"is_visible(island)"}));
  win("island").visible = true;

  app.fake_windows.fail("outer_size", "island", "gone");
  move_to(764, 14);
  EXPECT_FALSE(expanded());
  app.fake_windows.clear_failures();

  // An unreadable cursor skips the tick instead of testing (0, 0): an open panel stays open.
  move_to(764, 14);
  ASSERT_TRUE(expanded());
  app.fake_windows.cursor_error = "no pointer";
  app.fake_windows.calls.clear();
  quorvane::window::island_tick(app);
  EXPECT_TRUE(expanded());
  EXPECT_EQ(app.fake_windows.calls, (std::vector<std::string>{"is_visible(island)", "cursor_position()"}));

  app.fake_windows.cursor_error.reset();
  app.fake_windows.remove("island");
  move_to(0, 0);
  EXPECT_TRUE(expanded());
}

TEST_F(Island, ReadsTheWindowFrameAgainOnlyAfterTheWindowMovesOrResizes) {
  auto frame_reads = [&] {
    return std::count(app.fake_windows.calls.begin(), app.fake_windows.calls.end(), "outer_position(island)");
  };
  move_to(0, 0);
  move_to(1, 1);
  EXPECT_EQ(frame_reads(), 1);
  quorvane::window::forget_island_frame(app, "chat", {quorvane::platform::WindowEvent::Kind::Moved, {}});
  quorvane::window::forget_island_frame(app, "island", {quorvane::platform::WindowEvent::Kind::Focused, {}});
  move_to(2, 2);
  EXPECT_EQ(frame_reads(), 1);
  // The island moved 100 px right: its pill box moves with it.
  win("island").position.x += 100;
  quorvane::window::forget_island_frame(app, "island", {quorvane::platform::WindowEvent::Kind::Moved, {}});
  move_to(764, 14);
  EXPECT_EQ(frame_reads(), 2);
  EXPECT_FALSE(expanded());
  move_to(864, 14);
  EXPECT_TRUE(expanded());
}

TEST_F(Island, LockKeepsThePanelOpenUntilUnlockedAndTheNextTick) {
  EXPECT_EQ(command("island_expand", Json::object()), Json(nullptr));
  ASSERT_TRUE(expanded());
  EXPECT_EQ(command("island_set_locked", {{"locked", true}}), Json(nullptr));
  move_to(0, 0);
  EXPECT_EQ(command("island_collapse", Json::object()), Json(nullptr));
  EXPECT_TRUE(expanded());
  EXPECT_EQ(command("island_set_locked", {{"locked", false}}), Json(nullptr));
  EXPECT_TRUE(expanded());  // unlocking alone does not collapse
  move_to(0, 0);
  EXPECT_FALSE(expanded());
}

TEST_F(Island, LockingWhileCollapsedTakesTheMouseOnlyWhenInteractable) {
  win("island").ignore_cursor_events = true;
  set_interactable(false);
  command("island_set_locked", {{"locked", true}});
  EXPECT_TRUE(win("island").ignore_cursor_events);
  set_interactable(true);
  command("island_set_locked", {{"locked", true}});
  EXPECT_FALSE(win("island").ignore_cursor_events);
  EXPECT_FALSE(expanded());
}

TEST_F(Island, ExpandRefusedWhileClickThroughAndRepeatsAreSilent) {
  set_interactable(false);
  command("island_expand", Json::object());
  EXPECT_FALSE(expanded());
  EXPECT_TRUE(app.events.empty());

  set_interactable(true);
  quorvane::window::update_island_expanded(app, true);
  quorvane::window::update_island_expanded(app, true);
  EXPECT_EQ(app.event_names(), (std::vector<std::string>{"island:expanded"}));
  EXPECT_EQ(win("island").raised, 1);
}

TEST_F(Island, CollapseIslandUnlocksAndAlwaysSetsClickThrough) {
  quorvane::window::collapse_island(app);
  EXPECT_TRUE(app.events.empty());
  EXPECT_EQ(app.fake_windows.calls_matching("set_ignore_cursor_events(island"),
            (std::vector<std::string>{"set_ignore_cursor_events(island,true)"}));

  quorvane::window::update_island_expanded(app, true);
  quorvane::window::island_set_locked(app, true);
  app.events.clear();
  quorvane::window::collapse_island(app);
  EXPECT_FALSE(expanded());
  EXPECT_FALSE(island().locked);
  EXPECT_EQ(app.events, (std::vector<std::pair<std::string, Json>>{{"island:expanded", false}}));
}

TEST_F(Island, BringToFrontOutsideTheOverlayDoesNothing) {
  set_overlay_active(false);
  win("island").visible = false;
  EXPECT_TRUE(quorvane::window::bring_island_to_front(app));
  EXPECT_FALSE(win("island").visible);
  set_overlay_active(true);
  app.fake_windows.fail("raise", "island", "raise refused");
  EXPECT_EQ(quorvane::window::bring_island_to_front(app).error(), "raise refused");
  app.fake_windows.remove("island");
  EXPECT_EQ(quorvane::window::bring_island_to_front(app).error(), "window 'island' not found");
}

TEST_F(Island, ReportedSizesAreClamped) {
  command("island_report_pill_width", {{"width", 100u}});
  EXPECT_EQ(island().pill_width, 260u);
  command("island_report_pill_width", {{"width", 5000u}});
  EXPECT_EQ(island().pill_width, 660u);
  command("island_report_panel_height", {{"height", 0u}});
  EXPECT_EQ(island().panel_height, 38u);
  command("island_report_panel_height", {{"height", 9999u}});
  EXPECT_EQ(island().panel_height, 460u);
}

struct BadArgs {
  const char* name;
  const char* command;
  Json args;
  const char* key;
};

class IslandBadArgs : public quorvane::test::HotkeysFixture, public testing::WithParamInterface<BadArgs> {};

TEST_P(IslandBadArgs, AreRejectedAndChangeNothing) {
  const BadArgs& c = GetParam();
  {
    std::lock_guard lock(island().mutex);
    island().pill_width = 380;
    island().panel_height = 320;
  }
  quorvane::shell::CommandTable table;
  quorvane::hotkeys::register_hotkeys_commands(table);
  quorvane::window::register_window_commands(table);
  std::optional<quorvane::Result<Json>> reply;
  ASSERT_TRUE(table.dispatch(app, c.command, c.args, [&](quorvane::Result<Json> r) { reply = std::move(r); }));
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(*reply);
  EXPECT_TRUE(reply->error().starts_with(std::string("invalid args `") + c.key + "` for command `" + c.command + "`: "))
      << reply->error();
  EXPECT_EQ(island().pill_width, 380u);
  EXPECT_EQ(island().panel_height, 320u);
  EXPECT_FALSE(island().locked);
  EXPECT_TRUE(stored_config().empty());
  EXPECT_TRUE(shortcuts.attempts.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, IslandBadArgs,
    testing::Values(BadArgs{"NegativeWidth", "island_report_pill_width", {{"width", -1}}, "width"},
                    BadArgs{"FractionalWidth", "island_report_pill_width", {{"width", 380.5}}, "width"},
                    BadArgs{"TextWidth", "island_report_pill_width", {{"width", "380"}}, "width"},
                    BadArgs{"TooLargeWidth", "island_report_pill_width", {{"width", 4294967296.0}}, "width"},
                    BadArgs{"MissingHeight", "island_report_panel_height", Json::object(), "height"},
                    BadArgs{"NullHeight", "island_report_panel_height", {{"height", nullptr}}, "height"},
                    BadArgs{"TextLocked", "island_set_locked", {{"locked", "yes"}}, "locked"},
                    BadArgs{"NumberLocked", "island_set_locked", {{"locked", 1}}, "locked"},
                    BadArgs{"ConfigNotObject", "update_hotkeys", {{"config", "Ctrl+2"}}, "config"},
                    BadArgs{"ConfigValueNotText", "update_hotkeys", {{"config", {{"quit", 5}}}}, "config"},
                    BadArgs{"MissingConfig", "update_hotkeys", Json::object(), "config"}),
    [](const testing::TestParamInfo<BadArgs>& info) { return std::string(info.param.name); });

TEST_F(Island, UpdateHotkeysCommandRepliesProblemsAsJson) {
  auto reply = command("update_hotkeys", {{"config", {{"quit", "Ctrl+"}, {"record", "Ctrl+3"}}}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(),
            R"js([{"action":"quit","message":"Unsupported shortcut (Found empty token while parsing hotkey: Ctrl+)"}])js");
  EXPECT_EQ(command("suspend_hotkeys", Json::object()), Json(nullptr));
  EXPECT_EQ(command("resume_hotkeys", Json::object())->size(), 1u);
  // The chat window is hidden here, so the toggle shows the overlay.
  EXPECT_EQ(command("toggle_window_visibility", Json::object()), Json(true));
  set_overlay_active(false);
  EXPECT_EQ(command("toggle_window_visibility", Json::object()), Json(false));
}

// A fake application whose main-loop queue may be fed from another thread.
class ThreadedApp : public quorvane::test::FakeApp {
 public:
  void run_on_main(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    ++posted_;
    changed_.notify_all();
  }
  int posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  bool wait_posted(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return posted_ >= count; });
  }
  // The tracker keeps one tick queued at most, so a test that waits for the next tick waits for the
  // queue, not for a count that a tick posted just before may already have reached.
  bool wait_queued() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return !queue_.empty(); });
  }
  // Runs the tasks queued so far; returns how many.
  int run_queued() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(queue_);
    }
    for (auto& task : tasks) task();
    return static_cast<int>(tasks.size());
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  int posted_ = 0;
};

TEST(IslandTrackerThread, KeepsOneTickQueuedAndStopsPromptly) {
  ThreadedApp app;
  app.states().manage(std::make_shared<quorvane::window::IslandTrackerState>());
  app.fake_windows.at("island").visible = true;
  {
    auto started = quorvane::window::IslandTracker::start(app, std::chrono::milliseconds(1));
    ASSERT_TRUE(started) << started.error();
    auto& tracker = **started;
    ASSERT_TRUE(app.wait_posted(1));
    // Twenty more periods pass while the first tick waits in the queue: none is added behind it.
    const uint64_t first = tracker.periods();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (tracker.periods() < first + 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_GE(tracker.periods(), first + 20);
    EXPECT_EQ(app.posted(), 1);
    // The tracker thread never touched a window: the cursor is read when the tick runs.
    EXPECT_TRUE(app.fake_windows.calls.empty());
    app.run_queued();
    EXPECT_EQ(app.fake_windows.calls, (std::vector<std::string>{"is_visible(island)", "cursor_position()",
                                                                 "is_visible(island)", "scale_factor(island)",
                                                                 "outer_position(island)", "outer_size(island)"}));
    ASSERT_TRUE(app.wait_posted(2));
    tracker.stop();
  }
  // A long period does not hold up the stop: the wait is woken, not slept out.
  { ASSERT_TRUE(quorvane::window::IslandTracker::start(app, std::chrono::hours(1))); }
}

TEST(IslandTrackerThread, PostsNothingWhileClickThrough) {
  ThreadedApp app;
  app.states().manage(std::make_shared<quorvane::window::IslandTrackerState>());
  app.fake_windows.at("island").visible = true;
  auto set_interactable = [&](bool value) {
    auto& input = app.states().state<quorvane::window::OverlayInputState>();
    std::lock_guard lock(input.mutex);
    input.interactable = value;
  };
  set_interactable(false);
  auto started = quorvane::window::IslandTracker::start(app, std::chrono::milliseconds(1));
  ASSERT_TRUE(started) << started.error();
  auto& tracker = **started;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (tracker.periods() < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_GE(tracker.periods(), 20u);
  // The main loop is never woken for a test that could only stop at its first step.
  EXPECT_EQ(app.posted(), 0);
  set_interactable(true);
  ASSERT_TRUE(app.wait_posted(1));
  tracker.stop();
}

// The tracker reading the pointer on its own thread, with the island of the examples: at (600, 10),
// 720 wide, pill box x 764..1156 and y 14..64, panel box x 730..1190 and y 10..330.
class TrackerWithReader : public testing::Test {
 public:
  TrackerWithReader() {
    app.states().manage(std::make_shared<quorvane::window::IslandTrackerState>());
    app.fake_windows.pointer = pointer;
    auto& island = app.fake_windows.at("island");
    island.visible = true;
    island.position = {600, 10};
    island.outer = {720, 610};
    auto& gate = app.states().state<quorvane::window::GateState>();
    std::lock_guard lock(gate.mutex);
    gate.overlay_active = true;
  }
  ~TrackerWithReader() override {
    if (tracker) tracker->stop();
  }
  void start() {
    {
      auto& state = island();
      std::lock_guard lock(state.mutex);
      state.pill_width = quorvane::window::kDefaultPillWidth;
      state.panel_height = quorvane::window::kDefaultPanelHeight;
    }
    auto started = quorvane::window::IslandTracker::start(app, std::chrono::milliseconds(1));
    ASSERT_TRUE(started) << started.error();
    tracker = std::move(*started);
  }
  quorvane::window::IslandTrackerState& island() { return app.states().state<quorvane::window::IslandTrackerState>(); }
  bool expanded() {
    std::lock_guard lock(island().mutex);
    return island().expanded;
  }
  void set_interactable(bool value) {
    auto& input = app.states().state<quorvane::window::OverlayInputState>();
    std::lock_guard lock(input.mutex);
    input.interactable = value;
  }
  // Runs the ticks the tracker posts until ten whole periods go by with none; returns how many ran.
  int settle() {
    int ran = 0;
    for (;;) {
      ran += app.run_queued();
      const int posted = app.posted();
      const uint64_t start = tracker->periods();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (tracker->periods() < start + 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      EXPECT_GE(tracker->periods(), start + 10) << "the tracker thread stalled";
      if (tracker->periods() < start + 10) return ran;
      if (app.posted() == posted) return ran + app.run_queued();
    }
  }

  ThreadedApp app;
  std::shared_ptr<quorvane::test::FakePointer> pointer = std::make_shared<quorvane::test::FakePointer>();
  std::unique_ptr<quorvane::window::IslandTracker> tracker;
};

TEST_F(TrackerWithReader, AStillCursorPostsNoTickAfterTheFirstAndTheMainLoopNeverReadsIt) {
  pointer->move_to({0, 0});
  start();
  EXPECT_EQ(settle(), 1);
  const int reads = pointer->reads();
  EXPECT_EQ(settle(), 0);
  EXPECT_EQ(settle(), 0);
  EXPECT_GE(pointer->reads(), reads + 20);  // the thread kept reading, once a period
  EXPECT_EQ(app.fake_windows.calls_matching("cursor_position("), std::vector<std::string>{});

  // A move that changes nothing still costs exactly one tick, with the position the thread read.
  pointer->move_to({5, 5});
  EXPECT_EQ(settle(), 1);
  EXPECT_FALSE(expanded());
  pointer->move_to({764, 14});
  settle();
  EXPECT_TRUE(expanded());
  EXPECT_EQ(app.fake_windows.calls_matching("cursor_position("), std::vector<std::string>{});
}

// Each case starts from a settled tracker with the cursor at `cursor`, makes one change and expects
// the island collapsed or expanded once the ticks it caused have run.
struct StillCursorCase {
  const char* name;
  quorvane::platform::PhysicalPosition cursor;
  std::function<void(TrackerWithReader&)> before;  // made before the tracker starts
  std::function<void(TrackerWithReader&)> change;
  bool expanded_before;
  bool expanded_after;
};

class TrackerStillCursor : public TrackerWithReader, public testing::WithParamInterface<StillCursorCase> {};

TEST_P(TrackerStillCursor, ChangesOfStateReachTheHitTest) {
  const StillCursorCase& c = GetParam();
  pointer->move_to(c.cursor);
  if (c.before) c.before(*this);
  start();
  settle();
  ASSERT_EQ(expanded(), c.expanded_before);
  ASSERT_EQ(settle(), 0);
  c.change(*this);
  EXPECT_GE(settle(), 1);
  EXPECT_EQ(expanded(), c.expanded_after);
  EXPECT_EQ(settle(), 0);
}

namespace qw = quorvane::window;

INSTANTIATE_TEST_SUITE_P(
    Table, TrackerStillCursor,
    testing::Values(
        StillCursorCase{"UnlockedOutsideTheOpenPanelCollapses", {0, 0},
                        [](TrackerWithReader& t) {
                          qw::update_island_expanded(t.app, true);
                          qw::island_set_locked(t.app, true);
                        },
                        [](TrackerWithReader& t) { qw::island_set_locked(t.app, false); }, true, false},
        StillCursorCase{"ExpandedByThePageWithTheCursorOutsideCollapses", {0, 0}, nullptr,
                        [](TrackerWithReader& t) { qw::island_expand(t.app); }, false, false},
        // The pill box moves 100 right to x 864..1256 and reaches the cursor.
        StillCursorCase{"IslandMovedUnderTheCursorExpands", {1200, 14}, nullptr,
                        [](TrackerWithReader& t) {
                          t.app.fake_windows.at("island").position.x += 100;
                          qw::forget_island_frame(t.app, "island",
                                                      {quorvane::platform::WindowEvent::Kind::Moved, {}});
                        },
                        false, true},
        // A pill 660 wide spans x 624..1296; the panel it opens, x 730..1190, keeps the cursor.
        StillCursorCase{"WiderPillReachesTheCursor", {1170, 14}, nullptr,
                        [](TrackerWithReader& t) { qw::island_report_pill_width(t.app, 660); }, false, true},
        // A panel reported 100 high ends at y 110, above the cursor.
        StillCursorCase{"ShorterPanelLeavesTheCursorOutside", {900, 200},
                        [](TrackerWithReader& t) { qw::update_island_expanded(t.app, true); },
                        [](TrackerWithReader& t) { qw::island_report_panel_height(t.app, 100); }, true, false},
        StillCursorCase{"IslandShownUnderTheCursorExpands", {900, 30},
                        [](TrackerWithReader& t) { t.app.fake_windows.at("island").visible = false; },
                        [](TrackerWithReader& t) {
                          t.app.fake_windows.at("island").visible = true;
                          (void)qw::bring_island_to_front(t.app);
                        },
                        false, true},
        StillCursorCase{"OverlayTakingTheMouseAgainExpands", {900, 30},
                        [](TrackerWithReader& t) { t.set_interactable(false); },
                        [](TrackerWithReader& t) { t.set_interactable(true); }, false, true}),
    [](const testing::TestParamInfo<StillCursorCase>& info) { return std::string(info.param.name); });

TEST_F(TrackerWithReader, FallsBackToTheMainLoopWhileThePointerCannotBeRead) {
  pointer->set_error("cannot open the display");
  app.fake_windows.cursor = {0, 0};
  start();
  // Nothing tells whether the cursor moved, so every period posts a tick that reads it there.
  ASSERT_TRUE(app.wait_posted(1));
  app.run_queued();
  app.fake_windows.calls.clear();
  ASSERT_TRUE(app.wait_queued());
  app.run_queued();
  // Under load a further period may have posted its tick before the queue ran: each reads once.
  const auto reads = app.fake_windows.calls_matching("cursor_position(");
  EXPECT_FALSE(reads.empty());
  EXPECT_EQ(reads, std::vector<std::string>(reads.size(), "cursor_position()"));
  app.fake_windows.cursor = {764, 14};
  ASSERT_TRUE(app.wait_queued());
  app.run_queued();
  EXPECT_TRUE(expanded());

  // Once the pointer reads again, the thread tests its position and a still cursor goes quiet.
  pointer->move_to({764, 14});
  pointer->set_error(std::nullopt);
  settle();
  EXPECT_TRUE(expanded());
  app.fake_windows.calls.clear();
  EXPECT_EQ(settle(), 0);
  EXPECT_EQ(app.fake_windows.calls, std::vector<std::string>{});
}

}  // namespace
