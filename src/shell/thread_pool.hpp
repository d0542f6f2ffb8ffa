#pragma once
// A small set of worker threads for work that must not hold up the main loop (the async commands).
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/result.hpp"

namespace quorvane::shell {

class BlockingPool {
 public:
  // Workers start as tasks need them, up to `threads`.
  explicit BlockingPool(size_t threads);
  // Workers are detached: the process ends with whatever they are doing, as running captures do.
  ~BlockingPool() = default;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `task`; fails, and drops it, only when the pool has no worker and cannot start one.
  Result<> spawn(std::function<void()> task);

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    size_t idle = 0;
  };
  static void work(Queue& queue);

  std::shared_ptr<Queue> queue_;
  size_t max_workers_;
  size_t workers_ = 0;  // guarded by queue_->mutex
};

}  // namespace quorvane::shell
