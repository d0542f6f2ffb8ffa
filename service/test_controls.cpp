/*
 * Validates and queues scripted replies for message and transcript requests, keeps a bounded
 * request log with the uploaded clips, and coordinates held-open replies through a generation
 * counter. All state sits behind one mutex. add_scripts checks every script before queuing any,
 * and queued scripts are taken first in, first out. A holder reads release_generation() before
 * waiting, and wait_for_release returns once release() or reset() moves the generation past that
 * value, the client leaves, or stop() is called.
 */
#include "test_controls.hpp"

#include <chrono>

namespace qsvc {

namespace {
// An empty array counts as a list of strings.
bool is_string_list(const json& value) {
  if (!value.is_array()) return false;
  for (const json& item : value)
    if (!item.is_string()) return false;
  return true;
}
// The integer check comes first and short-circuits, so a float such as 1.5 or a string fails
// instead of reaching get<long long>(); with max 60000, both -1 and 60001 are refused.
bool is_small_nonneg_int(const json& value, long long max) {
  return value.is_number_integer() && value.get<long long>() >= 0 && value.get<long long>() <= max;
}
}  // namespace

std::optional<std::string> check_message_script(const json& s) {
  if (!s.is_object()) return "each message script must be an object";
  // Any member outside this list is refused. `body` is listed but not type-checked below, so any
  // JSON value passes for it.
  static const char* known[] = {"pieces", "stopReason", "delayMs", "status", "body", "message",
                                "errorType", "retryAfterMs", "retryAfter", "shouldRetry", "streamError",
                                "drop", "hold"};
  for (auto it = s.begin(); it != s.end(); ++it) {
    bool ok = false;
    for (const char* k : known) ok = ok || it.key() == k;
    if (!ok) return "unknown script member `" + it.key() + "`";
  }
  if (s.contains("pieces") && !is_string_list(s["pieces"])) return "`pieces` must be a list of strings";
  if (s.contains("stopReason") && !s["stopReason"].is_string()) return "`stopReason` must be a string";
  if (s.contains("delayMs") && !is_small_nonneg_int(s["delayMs"], 60000)) return "`delayMs` must be 0..60000";
  if (s.contains("status") && !(s["status"].is_number_integer() && s["status"] >= 400 && s["status"] <= 599))
    return "`status` must be an error status 400..599";
  if (s.contains("message") && !s["message"].is_string()) return "`message` must be a string";
  if (s.contains("errorType") && !s["errorType"].is_string()) return "`errorType` must be a string";
  if (s.contains("retryAfterMs") && !is_small_nonneg_int(s["retryAfterMs"], 600000))
    return "`retryAfterMs` must be 0..600000";
  // Any string is accepted here without parsing; a number must be an integer from 0 to 600.
  if (s.contains("retryAfter") && !(s["retryAfter"].is_string() || is_small_nonneg_int(s["retryAfter"], 600)))
    return "`retryAfter` must be seconds (0..600) or a date text";
  if (s.contains("shouldRetry") && !s["shouldRetry"].is_boolean()) return "`shouldRetry` must be a boolean";
  if (s.contains("streamError") && !s["streamError"].is_object()) return "`streamError` must be an object";
  if (s.contains("drop") && !s["drop"].is_boolean()) return "`drop` must be a boolean";
  if (s.contains("hold") && !s["hold"].is_boolean()) return "`hold` must be a boolean";
  // The type checks above guarantee `drop` and `hold` are booleans, so value() reads them safely;
  // those two count only when true, while `streamError` counts by presence. For example,
  // {"drop":false,"hold":true} gives 1 and passes.
  const int endings = (s.contains("streamError") ? 1 : 0) + (s.value("drop", false) ? 1 : 0) +
                      (s.value("hold", false) ? 1 : 0);
  if (endings > 1) return "only one of `streamError`, `drop` and `hold` may be given";
  if (s.contains("status") && (endings > 0 || s.contains("pieces")))
    return "an error `status` reply has no stream: drop `pieces`, `streamError`, `drop` and `hold`";
  return std::nullopt;
}

std::optional<std::string> check_transcript_script(const json& s) {
  if (!s.is_object()) return "each transcript script must be an object";
  if (s.contains("text") && !s["text"].is_string()) return "`text` must be a string";
  if (s.contains("status") && !(s["status"].is_number_integer() && s["status"] >= 400 && s["status"] <= 599))
    return "`status` must be an error status 400..599";
  if (s.contains("message") && !s["message"].is_string()) return "`message` must be a string";
  // `body` may be any JSON value; only its clash with `message` is checked.
  if (s.contains("body") && s.contains("message")) return "give `body` or `message`, not both";
  if (s.contains("delayMs") && !is_small_nonneg_int(s["delayMs"], 60000)) return "`delayMs` must be 0..60000";
  if (s.contains("raw") && !s["raw"].is_string()) return "`raw` must be a string";
  if (s.contains("raw") && (s.contains("text") || s.contains("body") || s.contains("message")))
    return "`raw` is the whole reply: drop `text`, `body` and `message`";
  if (s.contains("hold") && !s["hold"].is_boolean()) return "`hold` must be a boolean";
  // A script carrying only `delayMs` or `hold` is refused, because it says nothing to reply.
  if (!s.contains("text") && !s.contains("status") && !s.contains("raw"))
    return "a transcript script needs `text`, `status` or `raw`";
  return std::nullopt;
}

std::optional<std::string> TestControls::add_scripts(const json& body) {
  if (!body.is_object()) return "the body must be an object {\"messages\": [...], \"transcripts\": [...]}";
  for (auto it = body.begin(); it != body.end(); ++it)
    if (it.key() != "messages" && it.key() != "transcripts") return "unknown member `" + it.key() + "`";
  // A missing member defaults to an empty list, so the body {} is accepted and queues nothing.
  const json messages = body.value("messages", json::array());
  const json transcripts = body.value("transcripts", json::array());
  if (!messages.is_array() || !transcripts.is_array()) return "`messages` and `transcripts` must be lists";
  for (const json& s : messages)
    if (auto problem = check_message_script(s)) return problem;
  for (const json& s : transcripts)
    if (auto problem = check_transcript_script(s)) return problem;
  // The lock is taken only after every script has passed, so a batch is queued whole or not at
  // all.
  std::lock_guard lock(mutex_);
  for (const json& s : messages) message_scripts_.push_back(s);
  for (const json& s : transcripts) transcript_scripts_.push_back(s);
  return std::nullopt;
}

std::optional<json> TestControls::next_message_script() {
  std::lock_guard lock(mutex_);
  if (message_scripts_.empty()) return std::nullopt;
  json s = std::move(message_scripts_.front());
  message_scripts_.pop_front();
  return s;
}

std::optional<json> TestControls::next_transcript_script() {
  std::lock_guard lock(mutex_);
  if (transcript_scripts_.empty()) return std::nullopt;
  json s = std::move(transcript_scripts_.front());
  transcript_scripts_.pop_front();
  return s;
}

long long TestControls::log(json entry, std::optional<std::string> clip) {
  std::lock_guard lock(mutex_);
  // Sequence numbers start at 1 and are never reused, not even after reset(), so a clip path from
  // before a reset finds nothing.
  const long long seq = next_seq_++;
  entry["seq"] = seq;
  if (clip) {
    entry["clip"] = "/__test/clips/" + std::to_string(seq);
    clips_[seq] = std::move(*clip);
  }
  log_.push_back(std::move(entry));
  // Trimming drops the oldest entries together with their clips, so clips_ never holds a clip
  // whose entry is gone; for example, the 2001st entry evicts seq 1 and its clip.
  while (log_.size() > kMaxLogEntries) {
    clips_.erase(log_.front()["seq"].get<long long>());
    log_.pop_front();
  }
  return seq;
}

json TestControls::log_snapshot() {
  std::lock_guard lock(mutex_);
  json list = json::array();
  // A copy is returned, so callers read it without holding the lock.
  for (const json& e : log_) list.push_back(e);
  return list;
}

std::optional<std::string> TestControls::clip(long long seq) {
  std::lock_guard lock(mutex_);
  auto it = clips_.find(seq);
  if (it == clips_.end()) return std::nullopt;
  return it->second;
}

bool TestControls::wait_for_release(long long since, const std::function<bool()>& client_gone) {
  std::unique_lock lock(mutex_);
  // `since` is the generation the caller read earlier, and any release() or reset() ends the loop.
  // The 100 ms timeout makes client_gone run about every 100 ms even when nothing notifies.
  while (!stopping_ && generation_ == since) {
    released_.wait_for(lock, std::chrono::milliseconds(100));
    // The check writes to the client, which may take as long as the client likes: never while
    // holding what every control takes.
    lock.unlock();
    const bool gone = client_gone();
    lock.lock();
    if (gone) return false;
  }
  // A release and a stop that happen together still report false.
  return !stopping_;
}

long long TestControls::release_generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

void TestControls::release() {
  std::lock_guard lock(mutex_);
  // Only waiters that read an older generation wake for good; a holder that reads the generation
  // after this call waits for the next release.
  ++generation_;
  released_.notify_all();
}

void TestControls::stop() {
  std::lock_guard lock(mutex_);
  // Nothing clears stopping_, and reset() leaves it set, so every later wait returns false at
  // once.
  stopping_ = true;
  released_.notify_all();
}

void TestControls::reset() {
  std::lock_guard lock(mutex_);
  message_scripts_.clear();
  transcript_scripts_.clear();
  log_.clear();
  clips_.clear();
  ++generation_;  // nothing stays held across a reset
  released_.notify_all();
}

}  // namespace qsvc
