#pragma once
// The geometry of window shapes, apart from X so that it can be tested alone.
#include <vector>

#include "platform/platform.hpp"

namespace quorvane::platform {

// `r` with its corners rounded by `radius` (at most half the shorter side), as rectangles that cover
// the pixels whose centres lie inside the rounded rectangle.
std::vector<Rect> rounded_rect_rows(const Rect& r, int32_t radius);

}  // namespace quorvane::platform
