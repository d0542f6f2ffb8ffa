#include "shell/repaint.hpp"

namespace quorvane::shell {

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
      return Step::None;
    case Phase::Grown:
      if (!full) return Step::None;
      phase_ = Phase::Shrunk;
      return Step::Shrink;
    case Phase::Shrunk:
      if (!full) return Step::None;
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
