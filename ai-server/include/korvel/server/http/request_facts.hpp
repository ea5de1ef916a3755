// What the outer layers of the front learn about one request and hand to the layers and
// handlers behind them: the settings and security snapshot and the HTTPS state, each read
// once for the request, whether the local reverse proxy relayed it over HTTPS, and, once the
// request guard has let it through, the caller.
// Kept in the request's extension slot; used only by the one task that serves the request.
#pragma once

#include <memory>
#include <optional>

#include "korvel/base/error.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/http/auth.hpp"
#include "korvel/server/http/front_parts.hpp"
#include "korvel/server/tls/state.hpp"

namespace korvel::server::http {

struct RequestFacts {
  std::shared_ptr<const core_state::Snapshot> records;
  base::Result<std::shared_ptr<const tls::TlsState>> tls;
  // Relayed by the local reverse proxy after it ended TLS (never for a request over TLS).
  bool forwarded = false;
  // False for an HTTP/2 request whose `host` names another host than its `:authority`
  // (beyond ASCII case); a consistent authority has been folded into `host`.
  bool host_consistent = true;
  std::optional<Auth> caller;
};

// The facts of `request`, learnt on the first call. That call also folds an HTTP/2
// `:authority` into `host` when the two agree (or `host` is absent), so that every layer
// reads the host the client named.
RequestFacts& request_facts(const FrontParts& front, base::http::Request& request);

// True for a request over TLS or relayed over HTTPS by the local reverse proxy.
bool secure_request(const FrontParts& front, base::http::Request& request);
// The same for a request whose facts the front already learnt (every request a handler sees).
bool secure_request(const base::http::Request& request);

// The snapshot the front read for `request`; none for a request that passed no front.
std::shared_ptr<const core_state::Snapshot> front_snapshot(const base::http::Request& request);

// The caller the request guard placed on the request; "AUTH_MISSING" 500 for a handler
// mounted outside the guard.
base::Result<Auth> auth_extractor(const base::http::Request& request);

}  // namespace korvel::server::http
