#pragma once
// Starting a thread fails under a process or memory limit (EAGAIN), and std::thread reports that
// by throwing. Work that must not end the process starts its threads here and gets the failure as
// a value; tests make starts fail through the hook below.
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/result.hpp"

namespace quorvane {

namespace thread_start_hook {
// For tests: how many more starts succeed before every start fails with EAGAIN; negative, none fail.
inline std::atomic<int> starts_left{-1};
}  // namespace thread_start_hook

// A thread running `f`, or "cannot start a thread: {reason}" ("Resource temporarily unavailable").
template <class F>
Result<std::thread> start_thread(F&& f) {
  int left = thread_start_hook::starts_left.load();
  while (left >= 0 && !thread_start_hook::starts_left.compare_exchange_weak(left, left > 0 ? left - 1 : 0)) {
  }
  try {
    if (left == 0) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    return fail("cannot start a thread: " + e.code().message());
  }
}

}  // namespace quorvane
