/*
 * Keeps a bounded queue of events that no page heard and hands their payloads out by event name;
 * forget_all empties it and bumps the epoch so earlier emissions read as stale.
 */
#include "shell/kept_events.hpp"

namespace quorvane::shell {

void KeptEvents::keep(std::string event, std::string payload) {
  // A limit of zero keeps nothing.
  if (limit_ == 0) return;
  if (kept_.size() >= limit_) kept_.pop_front();
  kept_.emplace_back(std::move(event), std::move(payload));
}

std::vector<std::string> KeptEvents::take(std::string_view event) {
  std::vector<std::string> payloads;
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->first != event) {
      ++it;
      continue;
    }
    payloads.push_back(std::move(it->second));
    it = kept_.erase(it);
  }
  return payloads;
}

void KeptEvents::forget_all() {
  ++epoch_;
  kept_.clear();
}

}  // namespace quorvane::shell
