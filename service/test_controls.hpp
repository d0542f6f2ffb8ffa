#pragma once
// What exists only with --test: scripted replies and transcripts, the request log with the
// uploaded clips, and the switch that releases held-open streams.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util.hpp"

namespace qsvc {

class TestControls {
 public:
  static constexpr std::size_t kMaxLogEntries = 2000;

  // Each returns the reason when the script is malformed; nothing is queued then.
  std::optional<std::string> add_scripts(const json& body);
  std::optional<json> next_message_script();
  std::optional<json> next_transcript_script();

  // Appends an entry; returns its sequence number. The clip, when given, is kept beside it.
  long long log(json entry, std::optional<std::string> clip);
  json log_snapshot();
  std::optional<std::string> clip(long long seq);

  // Held-open streams wait here until release(), the client leaves or the service stops.
  // Returns true when released, false when stopping.
  bool wait_for_release(long long since_generation, const std::function<bool()>& client_gone);
  long long release_generation();
  void release();
  void stop();

  void reset();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::deque<json> message_scripts_;
  std::deque<json> transcript_scripts_;
  std::deque<json> log_;
  std::map<long long, std::string> clips_;
  long long next_seq_ = 1;
  long long generation_ = 0;
  bool stopping_ = false;
};

// Checks one scripted reply for /v1/messages; the reason when it is malformed.
std::optional<std::string> check_message_script(const json& script);
std::optional<std::string> check_transcript_script(const json& script);

}  // namespace qsvc
