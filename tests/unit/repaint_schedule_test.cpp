#include <gtest/gtest.h>

#include "shell/repaint.hpp"

namespace quorvane::shell {
namespace {

using Step = RepaintSchedule::Step;
using Phase = RepaintSchedule::Phase;

// Runs one cycle that the schedule has just asked to wait for: the delay, the grow with its full
// repaint, the shrink with its full repaint. Leaves the schedule settling.
void run_cycle(RepaintSchedule& s) {
  ASSERT_EQ(s.phase(), Phase::Scheduled);
  ASSERT_EQ(s.on_timer(), Step::Grow);
  EXPECT_EQ(s.grow(), 1);
  ASSERT_EQ(s.on_draw(true), Step::Shrink);
  EXPECT_EQ(s.grow(), 0);
  ASSERT_EQ(s.on_draw(true), Step::Wait);
  ASSERT_EQ(s.phase(), Phase::Settling);
  EXPECT_EQ(s.timer_ms(), RepaintSchedule::kSettleMs);
}

TEST(RepaintSchedule, OneDrawGivesOneCycleThenRest) {
  RepaintSchedule s;
  EXPECT_EQ(s.on_draw(false), Step::Wait);
  EXPECT_EQ(s.timer_ms(), RepaintSchedule::kDelayMs);
  run_cycle(s);
  EXPECT_EQ(s.on_timer(), Step::Stop);
  EXPECT_EQ(s.phase(), Phase::Idle);
  EXPECT_EQ(s.counters().cycles, 1u);
  EXPECT_EQ(s.on_timer(), Step::None);
}

TEST(RepaintSchedule, APageStillDrawingDuringACycleGetsAnotherOne) {
  // A piece of the page drawn while waiting for the delay, or between the grow and the shrunk
  // repaint, may blend into the fresh frame: another cycle follows. Each row adds one such draw.
  enum When { Delay, Grown, Shrunk };
  for (const When when : {Delay, Grown, Shrunk}) {
    SCOPED_TRACE(when);
    RepaintSchedule s;
    s.on_draw(false);
    if (when == Delay) {
      EXPECT_EQ(s.on_draw(false), Step::None);
    }
    ASSERT_EQ(s.on_timer(), Step::Grow);
    if (when == Grown) {
      EXPECT_EQ(s.on_draw(false), Step::None);
    }
    ASSERT_EQ(s.on_draw(true), Step::Shrink);
    if (when == Shrunk) {
      EXPECT_EQ(s.on_draw(false), Step::None);
    }
    ASSERT_EQ(s.on_draw(true), Step::Wait);
    EXPECT_EQ(s.on_timer(), Step::Wait);
    ASSERT_EQ(s.phase(), Phase::Scheduled);
    run_cycle(s);
    EXPECT_EQ(s.on_timer(), Step::Stop);
    EXPECT_EQ(s.counters().cycles, 2u);
    EXPECT_EQ(s.counters().chained, 1u);
  }
}

TEST(RepaintSchedule, MissingRepaintsDoNotStallTheCycle) {
  RepaintSchedule s;
  s.on_draw(false);
  EXPECT_EQ(s.on_timer(), Step::Grow);
  EXPECT_EQ(s.timer_ms(), RepaintSchedule::kRepaintWaitMs);
  EXPECT_EQ(s.on_timer(), Step::Shrink);
  EXPECT_EQ(s.grow(), 0);
  EXPECT_EQ(s.on_timer(), Step::Wait);
  EXPECT_EQ(s.on_timer(), Step::Stop);
}

TEST(RepaintSchedule, APageThatRedrawsOnEveryResizeSettles) {
  RepaintSchedule s;
  s.on_draw(false);
  int cycles = 0;
  for (; cycles < 50 && s.phase() != Phase::Idle; ++cycles) {
    if (s.phase() == Phase::Pending) {
      // Quiet: the page draws only in answer to a size change.
      EXPECT_EQ(s.timer_ms(), RepaintSchedule::kQuietMs);
      ASSERT_EQ(s.on_timer(), Step::Grow);
      ASSERT_EQ(s.on_draw(true), Step::Shrink);
      ASSERT_EQ(s.on_draw(true), Step::Wait);
    } else {
      run_cycle(s);
    }
    s.on_draw(false);  // the page's answer to the size change
    s.on_timer();
  }
  EXPECT_EQ(s.phase(), Phase::Idle);
  EXPECT_EQ(cycles, RepaintSchedule::kMaxChain + 2);
  EXPECT_EQ(s.counters().late, 1u);
}

TEST(RepaintSchedule, AChangeRightAfterACycleGetsAnotherOne) {
  RepaintSchedule s;
  s.on_draw(false);
  run_cycle(s);
  EXPECT_EQ(s.on_draw(false), Step::None);
  EXPECT_EQ(s.on_timer(), Step::Wait);
  run_cycle(s);
  EXPECT_EQ(s.on_timer(), Step::Stop);
  EXPECT_EQ(s.counters().cycles, 2u);
  EXPECT_EQ(s.counters().chained, 1u);
}

TEST(RepaintSchedule, ADrawWhileWaitingForQuietStartsAFreshChain) {
  RepaintSchedule s;
  s.on_draw(false);
  for (int i = 0; i <= RepaintSchedule::kMaxChain; ++i) {
    run_cycle(s);
    s.on_draw(false);
    s.on_timer();
  }
  ASSERT_EQ(s.phase(), Phase::Pending);
  // An answer still streaming draws on its own: its changes keep being repainted.
  EXPECT_EQ(s.on_draw(false), Step::Wait);
  EXPECT_EQ(s.phase(), Phase::Scheduled);
  run_cycle(s);
  s.on_draw(false);
  EXPECT_EQ(s.on_timer(), Step::Wait);
  EXPECT_EQ(s.phase(), Phase::Scheduled);
}

TEST(RepaintSchedule, ANewSizeStandsInForACycle) {
  // A draw, then the window grows before the cycle starts: its whole repaint covers the draw.
  RepaintSchedule s;
  s.on_draw(false);
  EXPECT_EQ(s.on_resize(), Step::Wait);
  EXPECT_EQ(s.timer_ms(), RepaintSchedule::kRepaintWaitMs);
  EXPECT_EQ(s.on_draw(false), Step::None);
  EXPECT_EQ(s.on_draw(true), Step::Wait);
  EXPECT_EQ(s.on_timer(), Step::Stop);
  EXPECT_EQ(s.counters().cycles, 0u);
  // A draw right after that repaint is the page laying itself out at its new size: a cycle on it
  // would move a card that fills the view by a row and back, and the page would answer that too.
  s.on_resize();
  s.on_draw(true);
  s.on_draw(false);
  EXPECT_EQ(s.on_timer(), Step::Stop);
  EXPECT_EQ(s.counters().cycles, 0u);
  // A change once the view has settled gets its cycle.
  EXPECT_EQ(s.on_draw(false), Step::Wait);
  run_cycle(s);
  EXPECT_EQ(s.on_timer(), Step::Stop);
  EXPECT_EQ(s.counters().cycles, 1u);
  EXPECT_EQ(s.counters().resizes, 2u);
}

TEST(RepaintSchedule, ANewSizeDuringACycleLetsItRunOn) {
  RepaintSchedule s;
  s.on_draw(false);
  ASSERT_EQ(s.on_timer(), Step::Grow);
  EXPECT_EQ(s.on_resize(), Step::None);
  EXPECT_EQ(s.grow(), 1);  // the grown row stays on the new size until the shrink
  EXPECT_EQ(s.on_draw(true), Step::Shrink);
  EXPECT_EQ(s.on_resize(), Step::None);
  EXPECT_EQ(s.on_draw(true), Step::Wait);
  EXPECT_EQ(s.on_timer(), Step::Stop);
}

TEST(RepaintSchedule, ANewSizeWithoutARepaintStillSettles) {
  RepaintSchedule s;
  s.on_resize();
  EXPECT_EQ(s.on_timer(), Step::Wait);  // no whole repaint came in time: the hidden window settles
  EXPECT_EQ(s.on_timer(), Step::Stop);
  EXPECT_EQ(s.phase(), Phase::Idle);
}

// A 400 x 300 view whose card sits 6 pixels in, with corners of 16: what a draw may touch and still
// leave nothing stale.
TEST(OpaqueArea, OnlyDrawsWhollyInsideTheRoundedCardCount) {
  const OpaqueArea card{6, 16};
  struct Case {
    const char* what;
    int x, y, width, height;
    bool inside;
  } cases[] = {
      {"the middle", 100, 100, 50, 50, true},
      {"the scrolled conversation, 14 above the card's bottom", 7, 27, 386, 252, true},
      {"the same reaching the card's bottom edge", 7, 27, 386, 266, false},
      {"a bottom corner's curve", 8, 280, 10, 10, false},
      {"the margin left of the card", 2, 100, 10, 10, false},
      {"the whole view", 0, 0, 400, 300, false},
      {"along the straight left edge", 6, 40, 4, 200, true},
      {"nothing", 50, 50, 0, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inside_opaque_area(c.x, c.y, c.width, c.height, 400, 300, card), c.inside) << c.what;
  }
  // No area declared, or a view too small to hold the card: nothing is inside.
  EXPECT_FALSE(inside_opaque_area(100, 100, 10, 10, 400, 300, OpaqueArea{}));
  EXPECT_FALSE(inside_opaque_area(10, 10, 1, 1, 40, 30, card));
}

// The same card below a strip of thumbnails: its top edge is 72 down, and the strip's row, where the
// thumbnails pop in over transparent pixels, is not inside.
TEST(OpaqueArea, ACardBelowAStripStartsAtItsTopEdge) {
  const OpaqueArea card{6, 16, 72};
  EXPECT_FALSE(inside_opaque_area(300, 6, 122, 54, 400, 300, card));
  EXPECT_FALSE(inside_opaque_area(100, 60, 50, 20, 400, 300, card));
  EXPECT_TRUE(inside_opaque_area(100, 92, 50, 50, 400, 300, card));
  EXPECT_FALSE(inside_opaque_area(8, 74, 6, 6, 400, 300, card));  // the card's top left corner
  // A top above the inset changes nothing.
  EXPECT_TRUE(inside_opaque_area(100, 8, 50, 50, 400, 300, OpaqueArea{6, 16, 2}));
}

}  // namespace
}  // namespace quorvane::shell
