#pragma once
// When a pointer read must ask the display server, and when the last answer still holds. Plain logic,
// apart from any display connection, so that the decision can be tested on its own.
#include <chrono>

namespace quorvane::platform {

// A reader that is told of every pointer motion the server reports (raw motion events) asks the
// server only after one arrived. Moves that report nothing, such as another program warping the
// pointer, are caught by asking again once the last answer is older than `stale_after`.
class PointerQueryPacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PointerQueryPacer(Clock::duration stale_after) : stale_after_(stale_after) {}

  // A motion event arrived since the last query.
  void moved() { moved_ = true; }

  // Whether this read must ask the server. The first read asks, and so does every read after
  // forget().
  bool due(Clock::time_point now) const {
    return moved_ || !answered_once_ || now - last_query_ >= stale_after_;
  }

  // The server answered a query sent at `now`: motion seen before it is in that answer.
  void answered(Clock::time_point now) {
    moved_ = false;
    answered_once_ = true;
    last_query_ = now;
  }

  // Nothing reported motion for a while (the events were not watched): the next read asks.
  void forget() {
    moved_ = false;
    answered_once_ = false;
  }

 private:
  Clock::duration stale_after_;
  bool moved_ = false;
  bool answered_once_ = false;
  Clock::time_point last_query_{};
};

}  // namespace quorvane::platform
