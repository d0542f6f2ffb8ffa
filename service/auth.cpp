#include "auth.hpp"

namespace qsvc {

json SignInStore::local_account() {
  return json{{"id", "acct_local"},
              {"email", "candidate@quorvane.local"},
              {"name", "Local Candidate"},
              {"accountKey", "QV-LOCAL-0001"},
              {"plan", "local"}};
}

void SignInStore::sweep_expired_locked(long long now) {
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    // Expired attempts stay an hour so their poll can still be answered "expired", not "unknown".
    if (it->second.expires_at_ms + 60 * 60 * 1000 < now) it = attempts_.erase(it);
    else ++it;
  }
}

std::optional<StartedAttempt> SignInStore::start() {
  std::lock_guard lock(mutex_);
  const long long now = now_ms();
  sweep_expired_locked(now);
  if (attempts_.size() >= kMaxPendingAttempts) return std::nullopt;
  StartedAttempt started{random_hex(16), random_hex(32), random_user_code(), now + ttl_ms_};
  while (by_code_locked(started.user_code)) started.user_code = random_user_code();
  Attempt attempt{started.secret, started.user_code, started.expires_at_ms};
  if (auto_confirm_) attempt.state = AttemptState::confirmed;
  attempts_.emplace(started.id, attempt);
  return started;
}

PollResult SignInStore::poll(const std::string& id, const std::string& secret) {
  std::lock_guard lock(mutex_);
  auto it = attempts_.find(id);
  // A wrong secret answers exactly like an unknown id, so a poll reveals nothing to a guesser.
  if (it == attempts_.end() || !constant_time_equal(it->second.secret, secret))
    return {PollOutcome::unknown, {}, {}};
  Attempt& attempt = it->second;
  if (now_ms() >= attempt.expires_at_ms) {
    attempts_.erase(it);
    return {PollOutcome::expired, {}, {}};
  }
  switch (attempt.state) {
    case AttemptState::pending: return {PollOutcome::pending, {}, {}};
    case AttemptState::denied: attempts_.erase(it); return {PollOutcome::denied, {}, {}};
    case AttemptState::confirmed: break;
  }
  attempts_.erase(it);  // the token is handed out once
  std::string token = "qvs_" + random_hex(32);
  json account = local_account();
  sessions_[sha256_hex(token)] = account;
  return {PollOutcome::signed_in, std::move(token), std::move(account)};
}

SignInStore::Attempt* SignInStore::by_code_locked(const std::string& user_code) {
  for (auto& [id, attempt] : attempts_)
    if (attempt.user_code == user_code) return &attempt;
  return nullptr;
}

CodeState SignInStore::code_state(const std::string& user_code) {
  std::lock_guard lock(mutex_);
  Attempt* a = by_code_locked(user_code);
  if (!a || a->state == AttemptState::denied || now_ms() >= a->expires_at_ms) return CodeState::unknown;
  return a->state == AttemptState::confirmed ? CodeState::confirmed : CodeState::pending;
}

bool SignInStore::confirm(const std::string& user_code) {
  std::lock_guard lock(mutex_);
  Attempt* a = by_code_locked(user_code);
  if (!a || a->state != AttemptState::pending || now_ms() >= a->expires_at_ms) return false;
  a->state = AttemptState::confirmed;
  return true;
}

bool SignInStore::deny(const std::string& user_code) {
  std::lock_guard lock(mutex_);
  Attempt* a = by_code_locked(user_code);
  if (!a || a->state != AttemptState::pending || now_ms() >= a->expires_at_ms) return false;
  a->state = AttemptState::denied;
  return true;
}

std::optional<json> SignInStore::account_for(const std::string& token) {
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(sha256_hex(token));
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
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

void SignInStore::reset() {
  std::lock_guard lock(mutex_);
  attempts_.clear();
  ttl_ms_ = kDefaultTtlMs;
}

}  // namespace qsvc
