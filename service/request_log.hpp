#pragma once
// The service's one line per request on standard error, kept readable and bounded under a flood.
// Repeats are folded: each caller (the clients without a session together, each session on its
// own) has its first lines of every second written as they come, a few of each kind; the rest of
// that second are counted by what their line would have said, and one line tells those counts once
// the second is over. So a flood costs at most a few hundred lines a second, and another caller's
// requests, or another kind of request, still get their own lines.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace qsvc {

class RequestLog {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(std::string_view line)>;  // one line, without its line break

  struct Limits {
    // Lines written one by one in a second: of one kind (the same line) from one caller, of all
    // kinds from one caller, and from all callers together.
    std::size_t per_kind = 10;
    std::size_t per_caller = 200;
    std::size_t in_all = 500;
    std::size_t kinds = 256;  // distinct lines counted in one second; the rest only in all
  };

  // With `tick`, a thread of its own writes each second's counts as it ends, also when no request
  // follows; without, they are written by the next request or by flush().
  RequestLog(Writer writer, Limits limits, bool tick);
  RequestLog();  // to standard error, ticking
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // `caller` is empty for a request without a known session, else a key of its own (never shown);
  // `line` what the request's line says.
  void write(const std::string& caller, std::string_view line, Clock::time_point now = Clock::now());
  // Writes the counts of a second that is over.
  void tick(Clock::time_point now = Clock::now());
  // Writes the counts held so far, whether or not their second is over.
  void flush();

 private:
  void end_second_locked(Clock::time_point now);
  void write_counts_locked();

  Writer writer_;
  Limits limits_;
  std::mutex mutex_;
  Clock::time_point second_start_{};
  // This second's lines, by caller, and by caller and line.
  std::map<std::string, std::size_t> written_;
  std::map<std::pair<std::string, std::string>, std::size_t> written_kinds_;
  std::size_t written_in_all_ = 0;
  // What was left out this second, by (signed in, line); then what no longer had a place of its own.
  std::map<std::pair<bool, std::string>, std::size_t> left_out_;
  std::size_t left_out_total_ = 0;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread ticker_;
};

}  // namespace qsvc
