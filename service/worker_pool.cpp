/*
 * A pool that starts a detached thread only when the queued tasks would outnumber the idle
 * threads, up to max_threads_. Each thread ends after kIdleExit with no work. post, run and join
 * share the queue and counters under mutex_. join sets stopping_; the threads drain the queue and
 * then leave, and gone_ wakes join when threads_ reaches zero.
 */
#include "worker_pool.hpp"

#include <algorithm>
#include <chrono>

#include "core/thread_start.hpp"

namespace qsvc {

namespace {
constexpr std::chrono::seconds kIdleExit{30};
}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

bool WorkerPool::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // Idle threads already owe the queued tasks: with 1 queued and 1 idle, this new task starts
  // another thread.
  if (queue_.size() >= idle_ && threads_ < max_threads_) {
    if (auto thread = quorvane::start_thread([this] { run(); })) {
      thread->detach();
      ++threads_;
    } else if (threads_ == 0) {
      return false;
    }
    // Otherwise a running thread takes the task once it is free.
  }
  queue_.push_back(std::move(task));
  wake_.notify_one();
  return true;
}

void WorkerPool::join() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  gone_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what it holds goes before the next wait
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = wake_.wait_for(lock, kIdleExit, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    // A timeout with the queue still empty ends this thread.
    if (!woken) break;
  }
  --threads_;
  gone_.notify_all();
}

}  // namespace qsvc
