// The client key routes: GET /api/v1/clients lists the keys without their secrets, POST
// /api/v1/clients makes a key and shows it once, DELETE /api/v1/clients/{id} revokes one.
// The keys live in the security record under the main lock; every change is written to
// `security.json` before memory changes. Handlers of the route table; they may run on many
// threads at once.
#pragma once

#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/http/message.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/security/records.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::admin {

// At most this many key records, revoked ones included.
inline constexpr std::size_t kMaxClientKeys = 1000;
inline constexpr std::size_t kMaxClientNameBytes = 128;
inline constexpr std::size_t kMaxClientScopes = 5;

// One {id, name, scopes, created_at, revoked, preferred_model} per key, in id order.
base::json::JsonValue collect_client_key_values(
    const std::map<std::string, security::ClientKey>& clients);

boost::asio::awaitable<base::http::Response> clients(state::AppState state,
                                                     base::http::Request& request);
boost::asio::awaitable<base::http::Response> createClient(state::AppState state,
                                                          base::http::Request& request);
boost::asio::awaitable<base::http::Response> revokeClient(state::AppState state,
                                                          base::http::Request& request);

}  // namespace korvel::server::admin
