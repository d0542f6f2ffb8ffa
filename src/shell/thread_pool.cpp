/*
 * Queues tasks in a deque that the pool and its detached workers share through a shared_ptr, so
 * the queue stays alive while any worker runs. Each worker counts itself idle while it waits and
 * runs each task outside the lock.
 */
#include "shell/thread_pool.hpp"

#include "core/thread_start.hpp"

namespace quorvane::shell {

BlockingPool::BlockingPool(size_t threads) : queue_(std::make_shared<Queue>()), max_workers_(threads) {}

void BlockingPool::work(Queue& queue) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue.mutex);
      ++queue.idle;
      queue.wake.wait(lock, [&] { return !queue.tasks.empty(); });
      --queue.idle;
      task = std::move(queue.tasks.front());
      queue.tasks.pop_front();
    }
    task();
  }
}

Result<> BlockingPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->tasks.push_back(std::move(task));
    // A new worker starts only when queued tasks outnumber idle workers and the cap allows one
    // more.
    if (queue_->tasks.size() > queue_->idle && workers_ < max_workers_) {
      auto worker = start_thread([queue = queue_] { work(*queue); });
      if (worker) {
        worker->detach();
        ++workers_;
      } else if (workers_ == 0) {
        // With a worker left the task only waits its turn; with none it would wait for ever.
        queue_->tasks.pop_back();
        return fail(worker.error());
      }
    }
  }
  queue_->wake.notify_one();
  return {};
}

}  // namespace quorvane::shell
