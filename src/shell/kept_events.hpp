#pragma once
// Events emitted while no page listened for them, kept for the first page that starts to: a shortcut
// pressed as the overlay appears, or while its page loads again, is acted on rather than lost. What
// is kept is forgotten whenever the shortcuts are released, and each emission carries the epoch it
// was made in, so a press made before a release is dropped even when it is still on its way to the
// main loop: an old press is never acted on later.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::shell {

class KeptEvents {
 public:
  // At most `limit` events are kept; the oldest goes first.
  explicit KeptEvents(size_t limit) : limit_(limit) {}

  // The epoch an emission is made in; read where it is made, on any thread.
  uint64_t epoch() const { return epoch_.load(); }
  // Whether an emission made in `epoch` came before the last forget_all.
  bool stale(uint64_t epoch) const { return epoch != epoch_.load(); }

  // The rest runs on the main loop.
  void keep(std::string event, std::string payload);
  // Removes and returns the payloads kept for `event`, oldest first.
  std::vector<std::string> take(std::string_view event);
  // Drops everything kept, and makes every emission made so far stale.
  void forget_all();
  size_t size() const { return kept_.size(); }

 private:
  size_t limit_;
  std::atomic<uint64_t> epoch_{0};
  std::deque<std::pair<std::string, std::string>> kept_;  // event, payload
};

}  // namespace quorvane::shell
