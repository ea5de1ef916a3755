// The client key routes: GET /api/v1/clients lists the keys without their secrets, POST
// /api/v1/clients makes a key and shows it once, DELETE /api/v1/clients/{id} revokes one.
// The keys live in the security record and change through `core_state::change_security`, so
// `security.json` is written before memory changes. Route handlers; they may run on many
// threads at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json.hpp"
#include "korvel/server/admin/route_call.hpp"
#include "korvel/server/security/bodies.hpp"

namespace korvel::server::admin {

// At most this many key records, revoked ones included.
inline constexpr std::size_t kMaxClientKeys = 1000;
inline constexpr std::size_t kMaxClientNameBytes = 128;
inline constexpr std::size_t kMaxClientScopes = 5;

base::Result<base::json::JsonValue> clients(const AdminCall& call);
boost::asio::awaitable<base::Result<base::json::JsonValue>> createClient(const AdminCall& call,
                                                                         security::NewClient body);
boost::asio::awaitable<base::Result<base::json::JsonValue>> revokeClient(const AdminCall& call);

}  // namespace korvel::server::admin
