/*
 * Keeps login sessions and per-peer login attempts in memory, both behind one mutex. Expired
 * entries are removed when a call comes in, not by a timer. A login is expected to be counted
 * first, and starting a session then clears that peer's count.
 */
#include "korvel/server/security/session_store.hpp"

#include <limits>

#include "korvel/server/security/tokens.hpp"

namespace korvel::server::security {

namespace {

// now - then, taken as 0 when the wall clock has gone back past `then`.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) {
  // With now 100 and then 105, plain unsigned subtraction would wrap to a huge number and end the
  // window early.
  return now > then ? now - then : 0;
}

}  // namespace

base::Result<void> SessionStore::count_login_attempt(std::string_view peer, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  std::erase_if(login_attempts_, [now](const auto& entry) {
    return elapsed(now, entry.second.started) >= kLoginWindowSeconds;
  });
  auto it = login_attempts_.find(peer);
  if (it == login_attempts_.end()) {
    // When the table is full, a peer not yet tracked is refused, while known peers go on being
    // counted.
    if (login_attempts_.size() >= kMaxTrackedPeers) return base::fail("LOGIN_LIMIT", 429);
    it = login_attempts_.emplace(std::string(peer), LoginAttempt{now, 0}).first;
  }
  LoginAttempt& attempt = it->second;
  // Refused attempts count too, and stopping at the maximum keeps the counter from wrapping to 0
  // and letting the peer in again. The window runs from the first attempt and is not extended.
  if (attempt.count < std::numeric_limits<std::uint32_t>::max()) ++attempt.count;
  if (attempt.count > kMaxLoginAttempts) return base::fail("LOGIN_LIMIT", 429);
  return {};
}

base::Result<std::uint64_t> SessionStore::start_session(std::string_view token, std::string csrf,
                                                        std::uint64_t revision,
                                                        std::string_view peer, std::uint64_t now) {
  // Sessions are keyed by the token's hash, so the token itself is not kept. Hashing before
  // locking keeps the lock short.
  const std::string key = sha256_hex(token);
  std::lock_guard lock(mutex_);
  // Run before the limit check, so expired sessions do not take up places.
  std::erase_if(sessions_, [now](const auto& entry) { return entry.second.expires_at <= now; });
  if (sessions_.size() >= kMaxSessions) return base::fail("SESSION_LIMIT", 429);
  const std::uint64_t expires_at = now + kSessionSeconds;
  sessions_.insert_or_assign(key, Session{std::move(csrf), expires_at, revision});
  if (const auto it = login_attempts_.find(peer); it != login_attempts_.end()) {
    login_attempts_.erase(it);
  }
  return expires_at;
}

std::optional<Session> SessionStore::find_session(std::string_view token, std::uint64_t now,
                                                  std::uint64_t current_revision) {
  const std::string key = sha256_hex(token);
  std::lock_guard lock(mutex_);
  // Removes every outdated session, not just the one asked for. Any difference in revision ends a
  // session, and one whose expiry equals `now` is already over.
  std::erase_if(sessions_, [&](const auto& entry) {
    return entry.second.expires_at <= now || entry.second.revision != current_revision;
  });
  const auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  // Returned as a copy, so it stays valid after the lock is released.
  return it->second;
}

void SessionStore::end_session(std::string_view token) {
  const std::string key = sha256_hex(token);
  std::lock_guard lock(mutex_);
  if (const auto it = sessions_.find(key); it != sessions_.end()) sessions_.erase(it);
}

void SessionStore::end_all_sessions() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

std::size_t SessionStore::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// May include peers whose window has passed, since only count_login_attempt clears those out.
std::size_t SessionStore::tracked_peer_count() const {
  std::lock_guard lock(mutex_);
  return login_attempts_.size();
}

std::optional<LoginAttempt> SessionStore::login_attempt(std::string_view peer) const {
  std::lock_guard lock(mutex_);
  const auto it = login_attempts_.find(peer);
  if (it == login_attempts_.end()) return std::nullopt;
  return it->second;
}

}  // namespace korvel::server::security
