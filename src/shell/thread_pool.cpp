#include "shell/thread_pool.hpp"

#include <memory>

namespace quorvane::shell {

BlockingPool::BlockingPool(size_t threads) : queue_(std::make_shared<Queue>()) {
  for (size_t i = 0; i < threads; ++i) {
    std::thread([queue = queue_] {
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lock(queue->mutex);
          queue->wake.wait(lock, [&] { return !queue->tasks.empty(); });
          task = std::move(queue->tasks.front());
          queue->tasks.pop_front();
        }
        task();
      }
    }).detach();
  }
}

void BlockingPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->tasks.push_back(std::move(task));
  }
  queue_->wake.notify_one();
}

}  // namespace quorvane::shell
