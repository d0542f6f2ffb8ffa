/*
 * Runs jobs on four detached worker threads that share one mutex-guarded FIFO queue; post appends
 * a job and wakes one waiting worker.
 */
#include "capture/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quorvane::capture {

namespace {

class Pool {
 public:
  explicit Pool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) std::thread([this] { work(); }).detach();
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        // The predicate sends a worker back to sleep after a spurious wakeup that finds the queue
        // still empty.
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Run outside the lock, so a long job blocks neither posting nor the other workers.
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

void run_blocking(std::function<void()> job) {
  // Never destroyed: detached workers may still be inside a job while the process exits.
  static Pool* pool = new Pool(4);
  pool->post(std::move(job));
}

}  // namespace quorvane::capture
