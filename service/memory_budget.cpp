#include "memory_budget.hpp"

#include <malloc.h>

#include <utility>

namespace qsvc {

namespace {
// Freed blocks of a large body or parse stay in the allocator's arenas; past this size they are worth
// handing back at once rather than keeping the peak for the life of the process.
constexpr std::size_t kTrimAfter = 4 * 1024 * 1024;
}  // namespace

MemoryBudget::Lease MemoryBudget::lease() const {
  Lease lease;
  lease.state_ = state_;
  return lease;
}

MemoryBudget::Lease::Lease(Lease&& other) noexcept
    : state_(std::move(other.state_)), held_(std::exchange(other.held_, 0)) {}

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

bool MemoryBudget::Lease::grow(std::size_t bytes) {
  if (!state_) return true;  // outside any budget
  std::size_t used = state_->used.load();
  do {
    if (bytes > state_->total || used > state_->total - bytes) return false;
  } while (!state_->used.compare_exchange_weak(used, used + bytes));
  held_ += bytes;
  return true;
}

bool MemoryBudget::Lease::could_ever_grow(std::size_t bytes) const {
  return !state_ || (held_ <= state_->total && bytes <= state_->total - held_);
}

bool MemoryBudget::Lease::hold(std::size_t bytes) {
  if (bytes >= held_) return bytes == held_ || grow(bytes - held_);
  const std::size_t freed = held_ - bytes;
  held_ = bytes;
  state_->used.fetch_sub(freed);
  if (freed >= kTrimAfter) malloc_trim(0);
  return true;
}

void MemoryBudget::Lease::release() { hold(0); }

}  // namespace qsvc
