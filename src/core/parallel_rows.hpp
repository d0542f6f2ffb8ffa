#pragma once
// Row-parallel loops for whole-screen pixel work; anything below `min_work` stays on the calling
// thread, since starting threads costs more than small images save.
#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/thread_start.hpp"

namespace quorvane {

// Calls rows(from, to) over [0, count) in up to four contiguous ranges, the first on the caller.
// Ranges whose thread cannot be started run on the caller too: the work gets slower, never lost.
template <class Rows>
void for_each_row_range(uint32_t count, uint64_t work, uint64_t min_work, Rows&& rows) {
  const unsigned threads = work < min_work ? 1 : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  const uint32_t chunk = (count + threads - 1) / threads;
  std::vector<std::thread> helpers;
  helpers.reserve(threads);
  uint32_t left_over = count;  // from here to the end nobody else runs
  for (unsigned t = 1; t < threads; ++t) {
    const uint32_t from = std::min(count, t * chunk), to = std::min(count, from + chunk);
    if (from >= to) break;
    auto helper = start_thread([rows, from, to]() mutable { rows(from, to); });
    if (!helper) {
      left_over = from;
      break;
    }
    helpers.push_back(std::move(*helper));
  }
  rows(0, std::min(count, chunk));
  if (left_over < count) rows(left_over, count);
  for (auto& helper : helpers) helper.join();
}

}  // namespace quorvane
