#pragma once
// The geometry of window shapes, apart from X so that it can be tested alone.
#include <optional>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace quorvane::platform {

// `r` with its corners rounded by `radius` (at most half the shorter side), as rectangles that cover
// the pixels whose centres lie inside the rounded rectangle.
std::vector<Rect> rounded_rect_rows(const Rect& r, int32_t radius);

// What a window of `width` x `height` shows of its page: the card, from its top edge in `layout` down
// to its inset above the window's bottom, and the layout's pieces, cut at the window's edges.
std::vector<Rect> drawn_shape(const DrawnCard& card, const DrawnLayout& layout, int32_t width, int32_t height);

// The pixels that must be opaque in a frame for it to be the page's drawing of `to` where that adds to
// `from`: the middle of each new piece's part inside the window, and three points just inside the
// card's new top edge when the card reaches higher. In a frame still drawn for `from` these lie, as a
// rule, where it is transparent: a recentred row of thumbnails puts each new middle in an old gap.
std::vector<std::pair<int32_t, int32_t>> layout_probes(const DrawnCard& card, const DrawnLayout& from,
                                                       const DrawnLayout& to, int32_t width);

// The run of opaque pixels in a line of a frame: from the first opaque one on when `around` is
// negative, else the one that holds `around`. Returns {begin, end}, empty when there is none.
std::pair<int32_t, int32_t> opaque_run(const std::vector<bool>& line, int32_t around);

// The island's shape for a frame whose drawing (its shell, centred) covers `drawn`, none when the frame
// is transparent, where the window takes the mouse in `target` (the pill or the panel): what is drawn,
// cut to the target, as it grows or shrinks frame by frame. A drawing more than twice the target's
// height is the panel still closing into the pill, or its stale pixels: none of it is shown, and the
// pill shows whole once it is drawn alone, rather than as a pill-shaped cut of the closing panel.
std::vector<Rect> followed_shape(const std::optional<Rect>& drawn, const std::vector<Rect>& target, int32_t radius);

// Where a window's card must be opaque for the frame to show it: just inside its bottom edge, halfway
// along, and inside both sides above the bottom corners. Until a frame does, the page has not painted
// its card (not yet, or not since it loaded again) and the window shows nothing, never black.
std::vector<std::pair<int32_t, int32_t>> card_probes(const DrawnCard& card, int32_t width, int32_t height);

// A window cut to its card shows black, not the desktop, in the rows or columns it has just gained
// until its page paints them, one frame or more later. So while a window grows, its shape keeps the
// size last painted, and takes the new size with the first draw that covers the gained area with the
// page's card. The cards are opaque, so a probe pixel inside the card's new edge tells a fresh paint
// from the engine's last frame, which it draws at once at the old size.
class GrowthHold {
 public:
  explicit GrowthHold(int32_t inset) : inset_(inset) {}

  // The window's size is now this; the shape's size follows from it.
  void resize(int32_t width, int32_t height);
  int32_t shape_width() const { return shown_width_; }
  int32_t shape_height() const { return shown_height_; }
  bool holding() const { return shown_width_ != width_ || shown_height_ != height_; }

  // Whether a draw clipped to `clip` (window coordinates) covers all that the window gained.
  bool covers(const Rect& clip) const;
  // The pixels that must be opaque for the draw to be the page's: inside the card, three pixels in
  // from each edge it gained (past the card's border), halfway along.
  std::vector<std::pair<int32_t, int32_t>> probes() const;
  // The gained area is painted, or waiting has run out: the shape takes the window's size.
  void release() {
    shown_width_ = width_;
    shown_height_ = height_;
  }

 private:
  int32_t inset_;
  int32_t width_ = 0, height_ = 0;
  int32_t shown_width_ = 0, shown_height_ = 0;
};

}  // namespace quorvane::platform
