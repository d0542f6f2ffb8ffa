#pragma once
// Device sign-in and sessions, all in memory: an attempt is started by the program, confirmed by
// the user on the confirmation page, and turned into a session token by exactly one poll.
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "util.hpp"

namespace qsvc {

struct StartedAttempt {
  std::string id;
  std::string secret;
  std::string user_code;
  long long expires_at_ms;
};

// Why a sign-in cannot start: too many attempts wait for their confirmation, or the session table
// is full.
enum class StartRefusal { too_many_waiting, sessions_full };

enum class PollOutcome { pending, signed_in, denied, expired, unknown, sessions_full };

struct PollResult {
  PollOutcome outcome;
  std::string token;  // set for signed_in only
  json account;       // set for signed_in only
};

enum class CodeState { pending, confirmed, unknown };

class SignInStore {
 public:
  static constexpr std::size_t kMaxPendingAttempts = 1000;  // live ones; expired ones never count
  static constexpr std::size_t kMaxExpiredKept = 1000;
  static constexpr long long kExpiredKeepMs = 60 * 60 * 1000;
  static constexpr long long kDefaultTtlMs = 10 * 60 * 1000;
  // A user holds a handful of sessions. When the table is full a new sign-in is refused rather than
  // an old session ended, so a process signing in again and again cannot sign the user out.
  static constexpr std::size_t kMaxSessions = 1000;

  std::expected<StartedAttempt, StartRefusal> start();
  PollResult poll(const std::string& id, const std::string& secret);
  // form_token, when given, receives the attempt's confirmation-form token (pending attempts only).
  CodeState code_state(const std::string& user_code, std::string* form_token = nullptr);
  // Both need the token the confirmation page carried for this attempt.
  bool confirm(const std::string& user_code, const std::string& form_token);
  bool deny(const std::string& user_code, const std::string& form_token);
  std::size_t attempts_held();  // live and expired ones still kept
  std::size_t sessions_held();

  std::optional<json> account_for(const std::string& token);
  // A key that tells this session from others, never the token itself; empty for an unknown token.
  std::string session_key(const std::string& token);
  bool revoke(const std::string& token);
  void revoke_all();

  void set_ttl_ms(long long ttl_ms);
  void set_auto_confirm(bool on);
  void reset();

  static json local_account();

 private:
  enum class AttemptState { pending, confirmed, denied };
  struct Attempt {
    std::string secret;
    std::string user_code;
    long long expires_at_ms;
    std::string form_token;
    AttemptState state = AttemptState::pending;
  };
  using ByExpiry = std::set<std::pair<long long, std::string>>;  // (expires_at_ms, id)
  void sweep_expired_locked(long long now);
  void erase_locked(std::map<std::string, Attempt>::iterator it);
  Attempt* by_code_locked(const std::string& user_code);
  // The pending attempt with this code and form token, if it has not expired.
  Attempt* answerable_locked(const std::string& user_code, const std::string& form_token);

  std::mutex mutex_;
  std::map<std::string, Attempt> attempts_;  // by id
  // Indexes of the attempts, so that a start, even one refused, never walks all of them under the
  // lock a flood of starts contends for.
  std::map<std::string, std::string> ids_by_code_;
  ByExpiry live_;     // not yet expired
  ByExpiry expired_;  // kept for their poll's 410
  // Tokens are kept only as their SHA-256, so the table itself holds nothing that signs anyone in.
  std::map<std::string, json> sessions_;
  long long ttl_ms_ = kDefaultTtlMs;
  bool auto_confirm_ = false;
};

}  // namespace qsvc
