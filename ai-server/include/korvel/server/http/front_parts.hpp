// What the front's layers (security headers, request guard, caller, route scopes) read of the
// server. Each member lives as long as `owner`; a copy of the handle is held by every layer,
// shared read-only by all connections.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "korvel/base/async/async_rwlock.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/security/session_store.hpp"
#include "korvel/server/tls/http_challenge.hpp"
#include "korvel/server/tls/tls_record.hpp"

namespace korvel::server::http {

struct FrontParts {
  // Keeps the parts below alive.
  std::shared_ptr<const void> owner;
  // Read through its snapshot only: the front never takes the main lock.
  const core_state::CoreLock& core;
  security::SessionStore& sessions;
  const tls::TlsRecord& tls_state;
  tls::ChallengeStore& challenges;
  // The host names allowed from start-up on.
  const std::set<std::string>& allowed_hosts;
  base::AsyncRwLock& update_gate;
  const std::atomic<bool>& update_pending;
  const base::Clock& clock;
};

using Front = std::shared_ptr<const FrontParts>;

}  // namespace korvel::server::http
