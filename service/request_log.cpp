/*
 * Throttles the service's request log lines within one-second windows and reports the rest as
 * counts. A line is written while its caller, the whole second and that exact caller-and-line pair
 * are all under their limits; every other line is tallied by kind. A second ends with the next
 * write or tick after it, or through a background thread that checks once a second. The destructor
 * writes whatever is still tallied. One mutex guards all of it.
 */
#include "request_log.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/thread_start.hpp"

namespace qsvc {

namespace {
constexpr auto kSecond = std::chrono::seconds(1);
constexpr std::size_t kKindsShown = 4;
// Like a request's own line, the counts stay within 1 KiB with what follows the kinds shown; one
// kind's line is at most about 700 bytes escaped.
constexpr std::size_t kLineBytes = 1024 - 64;
}  // namespace

RequestLog::RequestLog(Writer writer, Limits limits, bool tick) : writer_(std::move(writer)), limits_(limits) {
  if (!tick) return;
  // The ticker captures this, which is why the destructor stops and joins it before the members go
  // away.
  auto ticker = quorvane::start_thread([this] {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, kSecond);
      if (!stopping_ && Clock::now() - second_start_ >= kSecond) end_second_locked(Clock::now());
    }
  });
  // Without it the counts still come, with the next request after their second or at the end.
  if (ticker) ticker_ = std::move(*ticker);
  else writer_("request counts wait for the next request: " + ticker.error());
}

RequestLog::RequestLog()
    : RequestLog([](std::string_view line) {
        // %.*s with an explicit length, since a string_view need not end in a null byte.
        std::fprintf(stderr, "quorvane-service: %.*s\n", static_cast<int>(line.size()), line.data());
      }, Limits{}, true) {}

RequestLog::~RequestLog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  // After the join, so the counts from the last unfinished second are still written once.
  flush();
}

void RequestLog::write(const std::string& caller, std::string_view line, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (now - second_start_ >= kSecond) end_second_locked(now);
  std::size_t& mine = written_[caller];
  if (mine < limits_.per_caller && written_in_all_ < limits_.in_all) {
    // Created only here, so there are never more of them than lines written this second.
    std::size_t& of_kind = written_kinds_[{caller, std::string(line)}];
    if (of_kind < limits_.per_kind) {
      ++of_kind;
      ++mine;
      ++written_in_all_;
      writer_(line);
      return;
    }
  }
  ++left_out_total_;
  // Tallies are keyed only by whether a caller was named and by the line. Once limits_.kinds keys
  // exist, new kinds count only toward the total.
  const std::pair<bool, std::string> kind{!caller.empty(), std::string(line)};
  auto it = left_out_.find(kind);
  if (it != left_out_.end()) ++it->second;
  else if (left_out_.size() < limits_.kinds) left_out_.emplace(kind, 1);
}

void RequestLog::tick(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (now - second_start_ >= kSecond) end_second_locked(now);
}

void RequestLog::flush() {
  std::lock_guard lock(mutex_);
  write_counts_locked();
}

void RequestLog::end_second_locked(Clock::time_point now) {
  write_counts_locked();
  second_start_ = now;
  written_.clear();
  written_kinds_.clear();
  written_in_all_ = 0;
}

void RequestLog::write_counts_locked() {
  if (left_out_total_ == 0) return;
  std::vector<std::pair<std::size_t, const std::pair<bool, std::string>*>> kinds;
  for (const auto& [kind, count] : left_out_) kinds.emplace_back(count, &kind);
  // For example, 10 left out as 5 of one kind and 3 of another gives those two parts, then 2 of
  // other kinds. Any part after the first that would push the line past kLineBytes ends the list,
  // and its count joins the others.
  const std::size_t shown = std::min(kinds.size(), kKindsShown);
  std::partial_sort(kinds.begin(), kinds.begin() + static_cast<std::ptrdiff_t>(shown), kinds.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string line = std::to_string(left_out_total_) + " more requests not written one by one:";
  std::size_t told = 0;
  for (std::size_t i = 0; i < shown; ++i) {
    std::string part = (i ? ", " : " ") + std::to_string(kinds[i].first) + " \xc3\x97 " + kinds[i].second->second +
                       (kinds[i].second->first ? " (signed in)" : "");
    if (i > 0 && line.size() + part.size() > kLineBytes) break;
    line += part;
    told += kinds[i].first;
  }
  if (told < left_out_total_) line += ", " + std::to_string(left_out_total_ - told) + " of other kinds";
  writer_(line);
  left_out_.clear();
  left_out_total_ = 0;
}

}  // namespace qsvc
