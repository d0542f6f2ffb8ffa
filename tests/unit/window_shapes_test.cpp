// The rounded shapes that windows are cut to on desktops without a compositing manager: the
// rectangles cover exactly the pixels whose centres lie inside the rounded rectangle, once each.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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

}  // namespace
}  // namespace quorvane
