/*
 * Tests PointerQueryPacer, which decides whether a pointer read must ask the server again.
 * due(now) is true on the first read, after moved() or forget(), or once the last recorded answer
 * is 500 ms old. answered(now) records a successful answer and restarts that bound. Each case
 * replays its reads on a fake clock and checks every due() result in turn.
 */
#include "platform/pointer_query_pacer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using quorvane::platform::PointerQueryPacer;
using namespace std::chrono_literals;

// The bound itself: in "StaleAnswerAsksAgainAtTheBound", the read at 499 ms does not ask and the
// read at 500 ms does.
constexpr auto kStaleAfter = 500ms;

// One read of the pointer: time passes, motion events may arrive, the reader may have stopped
// watching, then the pacer decides and the server answers (or fails) when asked.
struct Read {
  // Time added to the fake clock before this read, relative to the previous read.
  std::chrono::milliseconds after;
  int motion_events = 0;
  bool suspended = false;
  // False makes the query fail, so answered() is not called and the next read must ask again.
  bool answers = true;
  bool expect_query = false;
};

struct PacerCase {
  const char* name;
  std::vector<Read> reads;
};

class PointerQueryPacing : public testing::TestWithParam<PacerCase> {};

TEST_P(PointerQueryPacing, AsksOnlyWhenTheLastAnswerMayBeWrong) {
  PointerQueryPacer pacer(kStaleAfter);
  // Starts at the clock's epoch; only the differences between reads matter.
  PointerQueryPacer::Clock::time_point now{};  // the fake clock
  const auto& reads = GetParam().reads;
  for (size_t i = 0; i < reads.size(); ++i) {
    const Read& r = reads[i];
    now += r.after;
    // Several events between two reads still cause only one query.
    for (int e = 0; e < r.motion_events; ++e) pacer.moved();
    if (r.suspended) pacer.forget();
    const bool asked = pacer.due(now);
    EXPECT_EQ(asked, r.expect_query) << "read " << i;
    // Only a query that succeeds restarts the bound and clears the pending motion.
    if (asked && r.answers) pacer.answered(now);
  }
}

std::vector<Read> still_after_first(int reads) {
  // Fields are in declaration order: after, motion events, suspended, answers, expect_query.
  std::vector<Read> out{{0ms, 0, false, true, true}};
  for (int i = 1; i < reads; ++i) out.push_back({16ms, 0, false, true, false});
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Reads, PointerQueryPacing,
    testing::Values(
        PacerCase{"FirstReadAsks", {{0ms, 0, false, true, true}}},
        // 31 reads 16 ms apart span 480 ms: within the bound, nothing but the first asks.
        PacerCase{"StillPointerAsksOnlyOnce", still_after_first(31)},
        PacerCase{"MotionMakesTheNextReadAsk",
                  {{0ms, 0, false, true, true}, {16ms, 1, false, true, true}, {16ms, 0, false, true, false}}},
        PacerCase{"ManyEventsBetweenReadsAskOnce",
                  {{0ms, 0, false, true, true}, {16ms, 7, false, true, true}, {16ms, 0, false, true, false}}},
        PacerCase{"StaleAnswerAsksAgainAtTheBound",
                  {{0ms, 0, false, true, true},
                   {499ms, 0, false, true, false},
                   {1ms, 0, false, true, true},
                   {16ms, 0, false, true, false}}},
        PacerCase{"MotionRestartsTheBound",
                  {{0ms, 0, false, true, true},
                   {400ms, 1, false, true, true},
                   {400ms, 0, false, true, false},
                   {100ms, 0, false, true, true}}},
        PacerCase{"ReadAfterSuspendAsks",
                  {{0ms, 0, false, true, true}, {16ms, 0, true, true, true}, {16ms, 0, false, true, false}}},
        PacerCase{"FailedFirstQueryAsksAgain",
                  {{0ms, 0, false, false, true}, {16ms, 0, false, true, true}, {16ms, 0, false, true, false}}},
        PacerCase{"FailedQueryAfterMotionAsksAgain",
                  {{0ms, 0, false, true, true},
                   {16ms, 1, false, false, true},
                   {16ms, 0, false, true, true},
                   {16ms, 0, false, true, false}}}),
    [](const testing::TestParamInfo<PacerCase>& info) { return std::string(info.param.name); });

}  // namespace
