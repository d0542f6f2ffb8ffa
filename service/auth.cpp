/*
 * Keeps device sign-in attempts and sessions in memory behind one mutex. start creates an attempt
 * indexed three ways: by id in attempts_, by user code in ids_by_code_, and by expiry in live_.
 * The confirmation page reads it with code_state and answers with confirm or deny, and poll turns
 * a confirmed attempt into a session token exactly once. Every attempt sits in attempts_,
 * ids_by_code_ and one of live_ or expired_, and erase_locked removes it from all of them
 * together. Sessions are keyed by the SHA-256 of their token, and poll stores the same local
 * account for each.
 */
#include "auth.hpp"

namespace qsvc {

json SignInStore::local_account() {
  return json{{"id", "acct_local"},
              {"email", "candidate@quorvane.local"},
              {"name", "Local Candidate"},
              {"accountKey", "QV-LOCAL-0001"},
              {"plan", "local"}};
}

// Both sets are ordered by expiry time first, so each loop only looks at the front. The first loop
// moves every live attempt whose deadline has passed into expired_; extract moves the node without
// copying it. The second erases expired attempts older than kExpiredKeepMs, or beyond the newest
// kMaxExpiredKept, from every index. For example, with 1001 kept, the one that expired earliest is
// dropped.
void SignInStore::sweep_expired_locked(long long now) {
  // Expired attempts stay a while so their poll can still be answered "expired", not "unknown";
  // they never count against new ones, and only the latest of them are kept.
  while (!live_.empty() && now >= live_.begin()->first) expired_.insert(live_.extract(live_.begin()));
  while (!expired_.empty() &&
         (expired_.begin()->first + kExpiredKeepMs < now || expired_.size() > kMaxExpiredKept))
    erase_locked(attempts_.find(expired_.begin()->second));
}

void SignInStore::erase_locked(std::map<std::string, Attempt>::iterator it) {
  // The key is rebuilt from the attempt itself. It sits in only one of the two sets, and erasing
  // it from the other does nothing.
  const std::pair<long long, std::string> key{it->second.expires_at_ms, it->first};
  live_.erase(key);
  expired_.erase(key);
  ids_by_code_.erase(it->second.user_code);
  attempts_.erase(it);
}

std::size_t SignInStore::attempts_held() {
  std::lock_guard lock(mutex_);
  return attempts_.size();
}

std::size_t SignInStore::sessions_held() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::expected<StartedAttempt, StartRefusal> SignInStore::start() {
  std::lock_guard lock(mutex_);
  // Checked before sweeping, so a full table refuses at once. live_ is counted only after the
  // sweep, so attempts that have just expired free their slots.
  if (sessions_.size() >= kMaxSessions) return std::unexpected(StartRefusal::sessions_full);
  const long long now = now_ms();
  sweep_expired_locked(now);
  if (live_.size() >= kMaxPendingAttempts) return std::unexpected(StartRefusal::too_many_waiting);
  StartedAttempt started{random_hex(16), random_hex(32), random_user_code(), now + ttl_ms_};
  while (by_code_locked(started.user_code)) started.user_code = random_user_code();
  Attempt attempt{started.secret, started.user_code, started.expires_at_ms, random_hex(16)};
  // With auto-confirm on, the attempt skips the confirmation page and its first poll signs in.
  if (auto_confirm_) attempt.state = AttemptState::confirmed;
  attempts_.emplace(started.id, attempt);
  ids_by_code_.emplace(started.user_code, started.id);
  live_.emplace(started.expires_at_ms, started.id);
  return started;
}

PollResult SignInStore::poll(const std::string& id, const std::string& secret) {
  std::lock_guard lock(mutex_);
  auto it = attempts_.find(id);
  // A wrong secret answers exactly like an unknown id, so a poll reveals nothing to a guesser.
  if (it == attempts_.end() || !constant_time_equal(it->second.secret, secret))
    return {PollOutcome::unknown, {}, {}};
  Attempt& attempt = it->second;
  // Expiry is checked here as well as in the sweep, since no sweep may have run since the
  // deadline. This poll answers expired once and forgets the attempt, so a later poll gets
  // unknown.
  if (now_ms() >= attempt.expires_at_ms) {
    erase_locked(it);
    return {PollOutcome::expired, {}, {}};
  }
  switch (attempt.state) {
    case AttemptState::pending: return {PollOutcome::pending, {}, {}};
    // A denied attempt is also erased, so the denial is reported to one poll only.
    case AttemptState::denied: erase_locked(it); return {PollOutcome::denied, {}, {}};
    case AttemptState::confirmed: break;
  }
  erase_locked(it);  // the token is handed out once
  // The table filled up after this attempt started.
  if (sessions_.size() >= kMaxSessions) return {PollOutcome::sessions_full, {}, {}};
  std::string token = "qvs_" + random_hex(32);
  json account = local_account();
  // Only the hash is stored; the plain token goes to the caller alone.
  sessions_[sha256_hex(token)] = account;
  return {PollOutcome::signed_in, std::move(token), std::move(account)};
}

SignInStore::Attempt* SignInStore::by_code_locked(const std::string& user_code) {
  auto code = ids_by_code_.find(user_code);
  if (code == ids_by_code_.end()) return nullptr;
  auto it = attempts_.find(code->second);
  return it == attempts_.end() ? nullptr : &it->second;
}

CodeState SignInStore::code_state(const std::string& user_code, std::string* form_token) {
  std::lock_guard lock(mutex_);
  Attempt* a = by_code_locked(user_code);
  // Denied and expired attempts look unknown to the page, so neither can be shown for confirmation
  // again.
  if (!a || a->state == AttemptState::denied || now_ms() >= a->expires_at_ms) return CodeState::unknown;
  if (a->state == AttemptState::confirmed) return CodeState::confirmed;
  if (form_token) *form_token = a->form_token;
  return CodeState::pending;
}

SignInStore::Attempt* SignInStore::answerable_locked(const std::string& user_code, const std::string& form_token) {
  Attempt* a = by_code_locked(user_code);
  if (!a || a->state != AttemptState::pending || now_ms() >= a->expires_at_ms) return nullptr;
  // Compared in constant time, like the poll secret.
  return constant_time_equal(a->form_token, form_token) ? a : nullptr;
}

bool SignInStore::confirm(const std::string& user_code, const std::string& form_token) {
  std::lock_guard lock(mutex_);
  Attempt* a = answerable_locked(user_code, form_token);
  if (a) a->state = AttemptState::confirmed;
  return a != nullptr;
}

bool SignInStore::deny(const std::string& user_code, const std::string& form_token) {
  std::lock_guard lock(mutex_);
  Attempt* a = answerable_locked(user_code, form_token);
  if (a) a->state = AttemptState::denied;
  return a != nullptr;
}

std::optional<json> SignInStore::account_for(const std::string& token) {
  // An empty token is refused before any hashing or locking.
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(sha256_hex(token));
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::string SignInStore::session_key(const std::string& token) {
  if (token.empty()) return {};
  // Hashing happens outside the lock; only the table lookup needs it.
  std::string key = sha256_hex(token);
  std::lock_guard lock(mutex_);
  return sessions_.count(key) ? key : std::string();
}

bool SignInStore::revoke(const std::string& token) {
  std::lock_guard lock(mutex_);
  return sessions_.erase(sha256_hex(token)) > 0;
}

void SignInStore::revoke_all() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

void SignInStore::set_ttl_ms(long long ttl_ms) {
  std::lock_guard lock(mutex_);
  ttl_ms_ = ttl_ms;
}

void SignInStore::set_auto_confirm(bool on) {
  std::lock_guard lock(mutex_);
  auto_confirm_ = on;
}

// Sessions and the auto-confirm switch are left as they are; only the attempts and their lifetime
// go back to their start.
void SignInStore::reset() {
  std::lock_guard lock(mutex_);
  attempts_.clear();
  ids_by_code_.clear();
  live_.clear();
  expired_.clear();
  ttl_ms_ = kDefaultTtlMs;
}

}  // namespace qsvc
