#pragma once
// The service's one line per request on standard error, kept readable and bounded under a flood.
// Each caller (the clients without a session together, each session on its own) has its first lines
// of every second written as they come; the rest of that second are counted by what their line
// would have said, and one line tells those counts once the second is over. So a flood costs a few
// hundred lines a second at most, and another caller's requests still get their own lines.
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
    std::size_t per_caller = 50;  // lines written one by one, per caller and second
    std::size_t in_all = 500;     // the same, for all callers together
    std::size_t kinds = 256;      // distinct lines counted in one second; the rest only in all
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
  std::map<std::string, std::size_t> written_;  // this second's lines, by caller
  std::size_t written_in_all_ = 0;
  // What was left out this second, by (signed in, line); then what no longer had a place of its own.
  std::map<std::pair<bool, std::string>, std::size_t> left_out_;
  std::size_t left_out_total_ = 0;
  bool ticking_ = false;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread ticker_;
};

}  // namespace qsvc
