#pragma once
// One budget for the memory that requests in flight hold: their bodies and what is parsed from them.
// A request takes a lease before it grows; what the budget cannot give is refused, so many large
// requests at once cannot take the machine's memory.
#include <atomic>
#include <cstddef>
#include <memory>

namespace qsvc {

class MemoryBudget {
  struct State {
    explicit State(std::size_t total) : total(total) {}
    const std::size_t total;
    std::atomic<std::size_t> used{0};
  };

 public:
  explicit MemoryBudget(std::size_t total) : state_(std::make_shared<State>(total)) {}

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    // Takes `bytes` more; false, taking nothing, when the budget has no room left for them.
    bool grow(std::size_t bytes);
    // Holds `bytes` in all, taking what is missing or giving back what is beyond; false, holding
    // what it held, when the budget has no room for the rest.
    bool hold(std::size_t bytes);
    // Whether `bytes` more could ever fit, were no one else holding any.
    bool could_ever_grow(std::size_t bytes) const;
    std::size_t held() const { return held_; }
    bool of(const MemoryBudget& budget) const { return state_ == budget.state_; }
    // Gives everything back; after a large lease, also hands freed memory back to the system.
    void release();

   private:
    friend class MemoryBudget;
    std::shared_ptr<State> state_;
    std::size_t held_ = 0;
  };

  Lease lease() const;
  std::size_t in_use() const { return state_->used.load(); }
  std::size_t total() const { return state_->total; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qsvc
