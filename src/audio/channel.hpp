#pragma once
// Unbounded first-in first-out queue with any number of senders and one receiver. The receiver sees
// the channel closed once every sender is gone and the queue is drained; a send fails once the
// receiver is gone. Sending never blocks.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvane::audio {

namespace detail {

template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
  bool interrupted = false;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (or this sender was reset); the value is dropped then.
  bool send(T value) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->ready.notify_one();
    return true;
  }

  void reset() {
    if (!core_) return;
    bool closed;
    {
      std::lock_guard lock(core_->mutex);
      closed = --core_->senders == 0;
    }
    if (closed) core_->ready.notify_all();
    core_.reset();
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// Ends a receiver's waits from another thread: the wait in progress, and every later one, returns
// `interrupted`. It does not keep the channel open.
template <class T>
class Interrupter {
 public:
  explicit Interrupter(std::weak_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  void operator()() const {
    std::shared_ptr<detail::ChannelCore<T>> core = core_.lock();
    if (!core) return;
    {
      std::lock_guard lock(core->mutex);
      core->interrupted = true;
    }
    core->ready.notify_all();
  }

 private:
  std::weak_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    reset();
    core_ = std::move(other.core_);
    return *this;
  }
  ~Receiver() { reset(); }

  // Blocks until a value arrives; nullopt once the channel is closed and empty.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take(lock);
  }

  enum class Wait { value, closed, timed_out };

  // Waits at most `timeout` for a value; `closed` once every sender is gone and the queue is empty.
  Wait recv_for(std::chrono::milliseconds timeout, std::optional<T>* out = nullptr) {
    std::unique_lock lock(core_->mutex);
    bool woke = core_->ready.wait_for(lock, timeout,
                                      [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (!woke) return Wait::timed_out;
    std::optional<T> value = take(lock);
    if (!value) return Wait::closed;
    if (out) *out = std::move(value);
    return Wait::value;
  }

  enum class Until { value, closed, timed_out, interrupted };

  // Waits until `deadline` for a value, unless an interrupter ends the wait first; a value already
  // queued is taken even when interrupted.
  Until recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    std::unique_lock lock(core_->mutex);
    bool woke = core_->ready.wait_until(lock, deadline, [&] {
      return !core_->queue.empty() || core_->senders == 0 || core_->interrupted;
    });
    if (!core_->queue.empty()) {
      out = take(lock);
      return Until::value;
    }
    if (core_->interrupted) return Until::interrupted;
    if (!woke) return Until::timed_out;
    return Until::closed;
  }

  Interrupter<T> interrupter() const { return Interrupter<T>(core_); }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      core_->queue.clear();
    }
    core_.reset();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (core_->queue.empty()) return std::nullopt;
    T value = std::move(core_->queue.front());
    core_->queue.pop_front();
    return value;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace quorvane::audio
