#pragma once
// A fixed set of worker threads for work that must not hold up the main loop (the async commands).
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::shell {

class BlockingPool {
 public:
  explicit BlockingPool(size_t threads);
  // Workers are detached: the process ends with whatever they are doing, as running captures do.
  ~BlockingPool() = default;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void spawn(std::function<void()> task);

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
  };
  std::shared_ptr<Queue> queue_;
};

}  // namespace quorvane::shell
