#pragma once
// When a page that lost its web process is loaded again. The first loss loads it again at once; a
// loss soon after such a load is one more in a row and waits a growing pause first, so a page that
// fails as it loads never spins the machine; after a few in a row the page is given up, since its
// window would stay on top showing a page that is dead.
#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvane::shell {

// A loss this soon after the page was loaded again counts as one more in a row.
inline constexpr std::chrono::microseconds kLossesInRowWithin = std::chrono::seconds(10);
// The pause before loading again, by the count of losses in a row; beyond the last, give up.
inline constexpr std::chrono::milliseconds kPausesBeforeLoadingAgain[] = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000)};

struct WebProcessLosses {
  int in_row = 0;
  // Monotonic time of the last load after a loss; none before the first.
  std::optional<std::chrono::microseconds> loaded_again_at;
};

struct AfterLoss {
  int in_row = 0;
  // How long to wait before loading the page again; none: give the page up.
  std::optional<std::chrono::milliseconds> pause;
};

// Counts a loss at monotonic time `now` and says what to do about it.
AfterLoss count_loss(WebProcessLosses& losses, std::chrono::microseconds now);

}  // namespace quorvane::shell
