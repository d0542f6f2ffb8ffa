#include "shell/repaint.hpp"

#include <algorithm>
#include <initializer_list>

namespace quorvane::shell {

namespace {

// Whether the point lies inside the rounded rectangle (left, top)-(right, bottom) with corner radius r.
bool inside_rounded(double px, double py, double left, double top, double right, double bottom, double r) {
  if (px < left || px > right || py < top || py > bottom) return false;
  const double cx = px < left + r ? left + r : px > right - r ? right - r : px;
  const double cy = py < top + r ? top + r : py > bottom - r ? bottom - r : py;
  const double dx = px - cx;
  const double dy = py - cy;
  return dx * dx + dy * dy <= r * r;
}

}  // namespace

bool inside_opaque_area(int x, int y, int width, int height, int view_width, int view_height, OpaqueArea area) {
  if (area.inset <= 0 && area.radius <= 0) return false;
  if (width <= 0 || height <= 0) return true;
  const double left = area.inset;
  const double top = std::max(area.inset, area.top);
  const double right = view_width - area.inset;
  const double bottom = view_height - area.inset;
  if (right - left <= 2.0 * area.radius || bottom - top <= 2.0 * area.radius) return false;
  // The area is convex: a rectangle whose four corners lie inside lies inside whole.
  const double x1 = x + width;
  const double y1 = y + height;
  for (double px : {static_cast<double>(x), x1}) {
    for (double py : {static_cast<double>(y), y1}) {
      if (!inside_rounded(px, py, left, top, right, bottom, area.radius)) return false;
    }
  }
  return true;
}

RepaintSchedule::Step RepaintSchedule::on_draw(bool full) {
  ++counters_.draws;
  switch (phase_) {
    case Phase::Idle:
    case Phase::Pending:
      // Nothing has resized the view since the last cycle settled: this is a change of the page.
      chain_ = 0;
      last_ = false;
      dirty_ = false;
      phase_ = Phase::Scheduled;
      return Step::Wait;
    case Phase::Scheduled:
      // A page still drawing may draw again just as the grown frame comes, and blend into it.
      dirty_ = true;
      return Step::None;
    case Phase::Grown:
      if (!full) {
        dirty_ = true;
        return Step::None;
      }
      phase_ = Phase::Shrunk;
      return Step::Shrink;
    case Phase::Shrunk:
      if (!full) {
        dirty_ = true;
        return Step::None;
      }
      phase_ = Phase::Settling;
      return Step::Wait;
    case Phase::Settling:
      dirty_ = true;
      return Step::None;
  }
  return Step::None;
}

RepaintSchedule::Step RepaintSchedule::on_timer() {
  switch (phase_) {
    case Phase::Idle:
      return Step::None;
    case Phase::Scheduled:
      phase_ = Phase::Grown;
      ++counters_.cycles;
      return Step::Grow;
    case Phase::Pending:
      last_ = true;
      phase_ = Phase::Grown;
      ++counters_.cycles;
      return Step::Grow;
    case Phase::Grown:
      // No full repaint came in time; shrinking repaints the whole view as well.
      phase_ = Phase::Shrunk;
      return Step::Shrink;
    case Phase::Shrunk:
      phase_ = Phase::Settling;
      return Step::Wait;
    case Phase::Settling: {
      const bool again = dirty_ && !last_;
      dirty_ = false;
      if (again && chain_ < kMaxChain) {
        ++chain_;
        ++counters_.chained;
        phase_ = Phase::Scheduled;
        return Step::Wait;
      }
      if (again) {
        ++counters_.late;
        phase_ = Phase::Pending;
        return Step::Wait;
      }
      phase_ = Phase::Idle;
      chain_ = 0;
      last_ = false;
      return Step::Stop;
    }
  }
  return Step::None;
}

RepaintSchedule::Step RepaintSchedule::on_resize() {
  ++counters_.resizes;
  if (phase_ == Phase::Grown || phase_ == Phase::Shrunk) return Step::None;
  // Draws so far are covered by the whole repaint the new size brings. Draws after it are the page's
  // answer to its new size, as after the cycle that ends a chain: chaining cycles on them would move
  // a card that fills the view by a row, back and forth, for the whole chain.
  phase_ = Phase::Shrunk;
  dirty_ = false;
  last_ = true;
  chain_ = 0;
  return Step::Wait;
}

int RepaintSchedule::timer_ms() const {
  switch (phase_) {
    case Phase::Scheduled: return kDelayMs;
    case Phase::Grown:
    case Phase::Shrunk: return kRepaintWaitMs;
    case Phase::Settling: return kSettleMs;
    case Phase::Pending: return kQuietMs;
    case Phase::Idle: return 0;
  }
  return 0;
}

}  // namespace quorvane::shell
