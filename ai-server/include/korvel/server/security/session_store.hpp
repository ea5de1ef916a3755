// Administrator sessions and login bookkeeping, kept in memory only (a restart ends every
// session and clears every attempt count).
//
// One `SessionStore` lives in the application state's shared parts. Sessions are keyed by
// the `sha256_hex` of their token; the token itself is never stored. Login attempts are
// counted per peer address in windows of 60 seconds. Both tables are bounded (128 live
// sessions, 1024 tracked peers) and pruned by time whenever a login or a session lookup runs.
//
// Every member takes the store's own mutex for its whole run and may be called from any
// thread; none waits or suspends. Where a caller also holds the main lock of the application
// state, it takes the main lock first. "now" is whole Unix seconds, passed in by the caller
// (read once per request from the injected clock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "korvel/base/error.hpp"

namespace korvel::server::security {

inline constexpr std::size_t kMaxSessions = 128;
inline constexpr std::uint64_t kSessionSeconds = 28800;
inline constexpr std::size_t kMaxTrackedPeers = 1024;
inline constexpr std::uint32_t kMaxLoginAttempts = 10;
inline constexpr std::uint64_t kLoginWindowSeconds = 60;

struct Session {
  std::string csrf;
  std::uint64_t expires_at = 0;
  std::uint64_t revision = 0;  // the `Security` revision the session was created under

  friend bool operator==(const Session&, const Session&) = default;
};

struct LoginAttempt {
  std::uint64_t started = 0;  // first attempt of the current window
  std::uint32_t count = 0;

  friend bool operator==(const LoginAttempt&, const LoginAttempt&) = default;
};

class SessionStore {
 public:
  SessionStore() = default;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Counts one login attempt of `peer` (the text of its IP address). Windows 60 seconds or
  // older are dropped first (a window that seems to start in the future counts as new).
  // Fails with "LOGIN_LIMIT" 429 when 1024 other peers are tracked, or when this attempt is
  // the 11th or later of the peer's window; the attempt stays counted.
  base::Result<void> count_login_attempt(std::string_view peer, std::uint64_t now);

  // Records a new session for `token` after a verified login: drops expired sessions, then
  // fails with "SESSION_LIMIT" 429 when 128 remain; otherwise stores the session (expiring at
  // now + 28800, bound to `revision`), ends the attempt window of `peer`, and returns the
  // expiry time.
  base::Result<std::uint64_t> start_session(std::string_view token, std::string csrf,
                                            std::uint64_t revision, std::string_view peer,
                                            std::uint64_t now);

  // The session of `token`, after dropping every session that has expired (expires_at <=
  // now) or whose revision is not `current_revision`. None when there is no such session.
  std::optional<Session> find_session(std::string_view token, std::uint64_t now,
                                      std::uint64_t current_revision);

  // Ends the session of `token`, if there is one (logout).
  void end_session(std::string_view token);

  // Ends every session (after a change of the administrator credentials).
  void end_all_sessions();

  std::size_t session_count() const;
  std::size_t tracked_peer_count() const;
  std::optional<LoginAttempt> login_attempt(std::string_view peer) const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  template <class V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

  mutable std::mutex mutex_;
  TextMap<Session> sessions_;             // by sha256_hex of the token
  TextMap<LoginAttempt> login_attempts_;  // by peer address text
};

}  // namespace korvel::server::security
