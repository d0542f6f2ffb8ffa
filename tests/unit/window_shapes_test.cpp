// The rounded shapes that windows are cut to on desktops without a compositing manager: the
// rectangles cover exactly the pixels whose centres lie inside the rounded rectangle, once each.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/x11_window_shapes.hpp"

namespace quorvane {
namespace {

using platform::Rect;

struct ShapeCase {
  std::string name;
  Rect rect;
  int32_t radius;
  size_t max_rows;  // a shape of many one-pixel rows costs the server more; bands are merged
};

class RoundedRect : public testing::TestWithParam<ShapeCase> {};

bool centre_inside(const Rect& r, int32_t radius, int x, int y) {
  radius = std::max(0, std::min({radius, r.width / 2, r.height / 2}));
  const double cx = x + 0.5 - r.x, cy = y + 0.5 - r.y;
  if (cx < 0 || cy < 0 || cx > r.width || cy > r.height) return false;
  // Distance from the nearest corner circle's centre, where the pixel lies in a corner square.
  const double ox = cx < radius ? radius - cx : (cx > r.width - radius ? cx - (r.width - radius) : 0);
  const double oy = cy < radius ? radius - cy : (cy > r.height - radius ? cy - (r.height - radius) : 0);
  return ox * ox + oy * oy <= static_cast<double>(radius) * radius;
}

TEST_P(RoundedRect, CoversTheRoundedRectangleOnce) {
  const ShapeCase& c = GetParam();
  const auto rows = platform::rounded_rect_rows(c.rect, c.radius);
  EXPECT_LE(rows.size(), c.max_rows);
  const int x0 = c.rect.x - 2, y0 = c.rect.y - 2, w = std::max(0, c.rect.width) + 4, h = std::max(0, c.rect.height) + 4;
  std::vector<int> hits(static_cast<size_t>(w) * h, 0);
  for (const Rect& row : rows) {
    ASSERT_GT(row.width, 0) << c.name;
    ASSERT_GT(row.height, 0) << c.name;
    for (int y = row.y; y < row.y + row.height; ++y)
      for (int x = row.x; x < row.x + row.width; ++x) {
        ASSERT_TRUE(x >= x0 && x < x0 + w && y >= y0 && y < y0 + h) << c.name << " row outside at " << x << "," << y;
        ++hits[static_cast<size_t>(y - y0) * w + (x - x0)];
      }
  }
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      const int want = centre_inside(c.rect, c.radius, x, y) ? 1 : 0;
      ASSERT_EQ(hits[static_cast<size_t>(y - y0) * w + (x - x0)], want) << c.name << " at " << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RoundedRect,
    testing::Values(ShapeCase{"SquareCorners", {3, 4, 100, 50}, 0, 1},
                    ShapeCase{"ChatCard", {6, 6, 688, 186}, 16, 33},
                    ShapeCase{"GateCard", {6, 6, 368, 308}, 22, 45},
                    ShapeCase{"PillRadiusIsHalfItsHeight", {179, 10, 362, 38}, 22, 39},
                    ShapeCase{"IslandPanel", {130, 0, 460, 320}, 22, 45},
                    ShapeCase{"RadiusLargerThanBothHalves", {0, 0, 10, 30}, 40, 11},
                    ShapeCase{"OddSides", {0, 0, 7, 9}, 3, 7},
                    ShapeCase{"NothingToCover", {5, 5, 0, 10}, 4, 0},
                    ShapeCase{"NegativeWidth", {5, 5, -3, 10}, 4, 0}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

// The chat window's card below a strip of thumbnails: the card from its reported top edge, each
// thumbnail as a rounded rectangle of its own, the parts of a row wider than the window cut at its
// edges; nothing else of the window, so the desktop shows between and around the thumbnails.
TEST(DrawnShape, CardBelowThumbnailsCutAtTheWindowsEdges) {
  const platform::DrawnCard card{6, 16};
  auto covered = [](const std::vector<Rect>& rows, int x, int y) {
    return std::count_if(rows.begin(), rows.end(), [&](const Rect& r) {
      return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
    });
  };
  // No layout reported, or a top above the inset: the card alone, as before.
  EXPECT_EQ(platform::drawn_shape(card, {}, 700, 198), platform::rounded_rect_rows({6, 6, 688, 186}, 16));
  EXPECT_EQ(platform::drawn_shape(card, {3, {}}, 700, 198), platform::rounded_rect_rows({6, 6, 688, 186}, 16));

  // Seven thumbnails of 122 x 54, 8 apart, centred in a window of 700: the row reaches 94 past each
  // side. One more lies wholly outside.
  platform::DrawnLayout layout{72, {}};
  for (int i = 0; i < 7; ++i) layout.pieces.push_back({{-94 + i * 130, 6, 122, 54}, 9});
  layout.pieces.push_back({{800, 6, 50, 54}, 9});
  const auto rows = platform::drawn_shape(card, layout, 700, 264);
  for (const Rect& r : rows) {
    EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.width <= 700 && r.y + r.height <= 264)
        << r.x << "," << r.y << " " << r.width << "x" << r.height;
  }
  struct Point {
    const char* what;
    int x, y;
    bool drawn;
  } points[] = {
      {"the first thumbnail, cut at the left edge", 0, 30, true},
      {"the middle thumbnail", 350, 30, true},
      {"the gap between the 4th and 5th thumbnails", 422, 30, false},
      {"the 4th thumbnail's rounded corner", 296, 6, false},
      {"above the strip", 350, 2, false},
      {"between strip and card", 350, 64, false},
      {"the card's straight top edge", 350, 72, true},
      {"outside the card's rounded top left corner", 6, 72, false},
      {"the card's middle", 350, 160, true},
      {"the window's bottom inset", 350, 260, false},
  };
  for (const auto& p : points) EXPECT_EQ(covered(rows, p.x, p.y), p.drawn ? 1 : 0) << p.what;
}

// A new layout is taken with the first frame that shows it: opaque where it adds to the old one, at
// points where the old one's frame is transparent.
TEST(DrawnShape, ProbesWhatTheNewLayoutAdds) {
  using Points = std::vector<std::pair<int32_t, int32_t>>;
  const platform::DrawnCard card{6, 16};
  const platform::DrawnPiece first{{289, 6, 122, 54}, 9}, moved{{224, 6, 122, 54}, 9}, second{{354, 6, 122, 54}, 9};
  struct Case {
    const char* what;
    platform::DrawnLayout from, to;
    Points probes;
  } cases[] = {
      {"the strip appears: the card moves down", {0, {}}, {72, {}}, {}},
      {"the first thumbnail has popped in", {72, {}}, {72, {first}}, {{350, 33}}},
      {"a second thumbnail recentres the first", {72, {first}}, {72, {moved, second}}, {{285, 33}, {415, 33}}},
      {"the second has popped in beside the first", {72, {moved}}, {72, {moved, second}}, {{415, 33}}},
      {"a row wider than the window: the middle of what shows", {72, {}}, {72, {{{-101, 6, 122, 54}, 9}}}, {{10, 33}}},
      {"a piece wholly outside", {72, {}}, {72, {{{800, 6, 122, 54}, 9}}}, {}},
      {"the strip empties: the card reaches up", {72, {moved, second}}, {0, {}}, {{24, 9}, {350, 9}, {675, 9}}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::layout_probes(card, c.from, c.to, 700), c.probes) << c.what;
}

// A growing window keeps the shape it last painted until a draw covers the gained area and the
// page's card shows at the probes; a shrinking one takes its size at once.
struct GrowthStep {
  int32_t width, height;  // the window's new size
  int32_t shape_width, shape_height;
  std::vector<std::pair<int32_t, int32_t>> probes;
};

struct GrowthCase {
  std::string name;
  std::vector<GrowthStep> steps;
};

class Growth : public testing::TestWithParam<GrowthCase> {};

TEST_P(Growth, HoldsTheShapeAtThePaintedSize) {
  platform::GrowthHold hold(6);
  for (const GrowthStep& step : GetParam().steps) {
    hold.resize(step.width, step.height);
    EXPECT_EQ(hold.shape_width(), step.shape_width) << step.width << "x" << step.height;
    EXPECT_EQ(hold.shape_height(), step.shape_height) << step.width << "x" << step.height;
    EXPECT_EQ(hold.holding(), step.shape_width != step.width || step.shape_height != step.height);
    EXPECT_EQ(hold.probes(), step.probes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Growth,
    testing::Values(
        GrowthCase{"FirstSizeIsShownAtOnce", {{700, 186, 700, 186, {}}}},
        GrowthCase{"TallerHoldsTheOldHeight", {{700, 186, 700, 186, {}}, {700, 264, 700, 186, {{350, 255}}}}},
        GrowthCase{"GrowingAgainStillHoldsTheLastPainted",
                   {{700, 186, 700, 186, {}}, {700, 198, 700, 186, {{350, 189}}}, {700, 221, 700, 186, {{350, 212}}}}},
        GrowthCase{"ShrinkingBelowThePaintedHeightShowsAtOnce",
                   {{700, 300, 700, 300, {}}, {700, 340, 700, 300, {{350, 331}}}, {700, 250, 700, 250, {}}}},
        GrowthCase{"ShrinkingWhileHoldingKeepsHoldingWhatIsStillGained",
                   {{700, 200, 700, 200, {}}, {700, 400, 700, 200, {{350, 391}}}, {700, 300, 700, 200, {{350, 291}}}}},
        GrowthCase{"WiderProbesTheRightEdge",
                   {{500, 200, 500, 200, {}}, {640, 220, 500, 200, {{320, 211}, {631, 110}}}}}),
    [](const testing::TestParamInfo<GrowthCase>& info) { return info.param.name; });

TEST(Growth, WaitsForADrawOverAllTheGainedRows) {
  platform::GrowthHold hold(6);
  hold.resize(700, 198);
  hold.resize(700, 264);
  // The old card edge at 191 is redrawn as part of the card.
  EXPECT_TRUE(hold.covers({0, 0, 700, 264}));
  EXPECT_TRUE(hold.covers({6, 191, 688, 67}));
  EXPECT_FALSE(hold.covers({6, 192, 688, 66}));  // misses the old edge
  EXPECT_FALSE(hold.covers({6, 191, 688, 60}));  // misses the new bottom
  EXPECT_FALSE(hold.covers({307, 32, 86, 55}));  // a spinner's frame
  hold.release();
  EXPECT_FALSE(hold.holding());
  EXPECT_EQ(hold.shape_height(), 264);
  EXPECT_TRUE(hold.probes().empty());
}

// The island's shell as a frame shows it, down the window's middle column and across the middle of
// what that column crosses.
TEST(FollowedShape, FindsTheRunOfOpaquePixels) {
  const std::vector<bool> line{false, false, true, true, true, false, true, true};
  EXPECT_EQ(platform::opaque_run(line, -1), (std::pair<int32_t, int32_t>{2, 5}));
  EXPECT_EQ(platform::opaque_run(line, 3), (std::pair<int32_t, int32_t>{2, 5}));
  EXPECT_EQ(platform::opaque_run(line, 7), (std::pair<int32_t, int32_t>{6, 8}));
  EXPECT_EQ(platform::opaque_run(line, 1), (std::pair<int32_t, int32_t>{0, 0}));
  EXPECT_EQ(platform::opaque_run(line, 8), (std::pair<int32_t, int32_t>{0, 0}));
  EXPECT_EQ(platform::opaque_run(std::vector<bool>(4, false), -1), (std::pair<int32_t, int32_t>{0, 0}));
}

// The shape follows the shell frame by frame as it opens, shrinks or widens, cut to where the island
// takes the mouse; a closing panel is not shown through a pill-shaped hole, and nothing drawn is nothing.
TEST(FollowedShape, FollowsTheShellFrameByFrame) {
  const Rect pill{170, 10, 380, 38}, wide_pill{30, 10, 660, 38}, panel{130, 0, 460, 320}, short_panel{130, 0, 460, 280};
  struct Case {
    const char* what;
    std::optional<Rect> drawn;
    Rect target;
    std::optional<Rect> shown;  // rounded by 22, none: nothing
  } cases[] = {
      {"a transparent frame: before the page paints, or after it loads again", std::nullopt, panel, std::nullopt},
      {"the pill", pill, pill, pill},
      {"opening: the shell as far as it has grown", Rect{160, 6, 400, 120}, panel, Rect{160, 6, 400, 120}},
      {"opened", panel, panel, panel},
      {"opening from a pill wider than the panel: what lies inside the panel", wide_pill, panel, Rect{130, 10, 460, 38}},
      {"a shorter tab: the panel cut to its new height as it shrinks", panel, short_panel, short_panel},
      {"closing: the panel, or its stale pixels, never through the pill", Rect{150, 3, 420, 200}, pill, std::nullopt},
      {"closed: the pill alone", pill, pill, pill},
      {"a narrower pill: cut at once", wide_pill, pill, pill},
  };
  for (const auto& c : cases) {
    const auto shown = c.shown ? platform::rounded_rect_rows(*c.shown, 22) : std::vector<Rect>{};
    EXPECT_EQ(platform::followed_shape(c.drawn, {c.target}, 22), shown) << c.what;
  }
}

// A card's window shows nothing until a frame has the card painted at its bottom edge and sides.
TEST(CardProbes, LieInsideTheCardsBottomEdgeAndSides) {
  using Points = std::vector<std::pair<int32_t, int32_t>>;
  EXPECT_EQ(platform::card_probes({6, 22}, 380, 320), (Points{{190, 311}, {9, 289}, {370, 289}}));
  EXPECT_EQ(platform::card_probes({6, 16}, 700, 198), (Points{{350, 189}, {9, 173}, {690, 173}}));
}

}  // namespace
}  // namespace quorvane
