/*
 * Counts losses in a row and maps that count to a pause before the page is loaded again.
 */
#include "shell/web_process_losses.hpp"

#include <iterator>

namespace quorvane::shell {

AfterLoss count_loss(WebProcessLosses& losses, std::chrono::microseconds now) {
  const bool soon = losses.loaded_again_at && now - *losses.loaded_again_at < kLossesInRowWithin;
  losses.in_row = soon ? losses.in_row + 1 : 1;
  AfterLoss after{losses.in_row, std::nullopt};
  // A fifth loss in a row is past the four pauses, so pause stays empty and the page is given up.
  if (losses.in_row <= static_cast<int>(std::size(kPausesBeforeLoadingAgain))) {
    after.pause = kPausesBeforeLoadingAgain[losses.in_row - 1];
  }
  return after;
}

}  // namespace quorvane::shell
