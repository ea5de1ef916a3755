// Who calls: the `Auth` of one request (anonymous, a client key or the administrator), how
// its credentials are read from the request headers, and the two permission tests that
// handlers use. `Auth` is a plain value owned by its request; the tests read the front's
// snapshot of the settings and the security record (no lock) and may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/host.hpp"
#include "korvel/server/core_state/core_state.hpp"

namespace korvel::server::http {

struct Auth {
  std::string identity;  // "ip:<peer>", "key:<client id>" or "administrator"
  std::vector<std::string> scopes;
  bool administrator = false;
  bool authenticated = false;
  // The peer is a loopback address and the request was not relayed by the local reverse
  // proxy: the only callers that may administer a server without a password.
  bool on_this_machine = false;

  friend bool operator==(const Auth&, const Auth&) = default;
};

// The anonymous caller behind `peer` ("ip:local" when the peer is unknown).
Auth anonymous_auth(const std::optional<boost::asio::ip::address>& peer);
// The peer in its standard text form (RFC 5952 for IPv6), or "local".
std::string peer_text(const std::optional<boost::asio::ip::address>& peer);

using base::http::visible_text;

// The token after "Bearer " of the first `authorization` header.
std::optional<std::string> bearer_token(const boost::beast::http::fields& headers);
// The value of the `korvel_session` piece of the first `cookie` header.
std::optional<std::string> session_cookie_token(const boost::beast::http::fields& headers);

// Success, or "ACCESS_DENIED" (401 for an unauthenticated caller, 403 otherwise).
// `admin_gate` is false for "inference" (open while client keys are not required) and true
// for every other scope (open while no administrator password is set).
base::Result<void> authorize_scope(const Auth& caller, const core_state::Snapshot& records,
                                   std::string_view scope, bool admin_gate);
inline base::Result<void> authorize_scope(const Auth& caller, const core_state::Snapshot& records,
                                          std::string_view scope) {
  return authorize_scope(caller, records, scope, scope != "inference");
}
// Whether the caller holds `scope` (or "admin"), whatever the settings say.
bool has_scope(const Auth& caller, std::string_view scope);

}  // namespace korvel::server::http
