#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "shell/web_process_losses.hpp"

namespace quorvane::shell {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Loss {
  microseconds after_load;  // since the page was last loaded again
  int in_row;
  std::optional<milliseconds> pause;  // none: given up
};

// Loses the page at each row's time after its last load, loading it again after each pause.
void run(const std::vector<Loss>& losses) {
  WebProcessLosses state;
  microseconds now = seconds(100);
  for (size_t i = 0; i < losses.size(); ++i) {
    SCOPED_TRACE(i);
    if (state.loaded_again_at) now = *state.loaded_again_at + losses[i].after_load;
    const AfterLoss after = count_loss(state, now);
    EXPECT_EQ(after.in_row, losses[i].in_row);
    EXPECT_EQ(after.pause, losses[i].pause);
    if (after.pause) state.loaded_again_at = now + *after.pause;
  }
}

TEST(WebProcessLosses, LoadsAgainAtOnceThenAfterGrowingPausesThenGivesUp) {
  run({{{}, 1, milliseconds(0)},
       {seconds(1), 2, milliseconds(500)},
       {milliseconds(300), 3, milliseconds(1000)},
       {seconds(9), 4, milliseconds(2000)},
       {milliseconds(1), 5, std::nullopt}});
}

TEST(WebProcessLosses, APageThatStaysUpTenSecondsStartsTheCountAgain) {
  run({{{}, 1, milliseconds(0)},
       {milliseconds(9999), 2, milliseconds(500)},
       {seconds(10), 1, milliseconds(0)},
       {seconds(2), 2, milliseconds(500)},
       {seconds(60), 1, milliseconds(0)}});
}

}  // namespace
}  // namespace quorvane::shell
