// The administrator's session life cycle and the security overview: POST
// /api/v1/security/login, POST /api/v1/security/logout, PUT /api/v1/security/password and
// GET /api/v1/security. Route handlers, run behind the request guard; many may run at once on
// several threads. They take the main lock and the session store only for short in-memory
// work (main lock first) and never across a suspension; the Argon2id work runs on the
// blocking pool under one of the state's two password permits.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json.hpp"
#include "korvel/server/admin/route_call.hpp"
#include "korvel/server/security/bodies.hpp"

namespace korvel::server::admin {

// The cookie a login sets: the session token, then "; Secure" when `secure`.
std::string login_cookie(std::string_view token, bool secure);
// The cookie logout sets, clearing the session cookie.
inline constexpr std::string_view logout_cookie =
    "korvel_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0";

// Checks the administrator's user name and password and opens a session of 8 hours: the
// answer holds the CSRF value, the session token and its expiry, and sets the cookie.
// Refusals: "LOGIN_LIMIT" 429 (attempts of the peer), "LOGIN_BUSY" 429 (no password permit),
// "INVALID_CREDENTIALS" 401 (answered after a short delay), "SESSION_LIMIT" 429.
boost::asio::awaitable<http::ApiResult> login(const AdminCall& call, security::Login body);

// Ends the sessions of the presented bearer token and session cookie and clears the cookie;
// always 200.
http::ApiResult logout(const AdminCall& call);

// Turns password protection on, changes it or turns it off, saves `security.json` and ends
// every session. Refusals: "REVISION_CONFLICT" 409, "LOGIN_BUSY" 429, the credential rules'
// 400s, and the storage errors of the write (memory then stays as it was).
boost::asio::awaitable<base::Result<base::json::JsonValue>> setPassword(const AdminCall& call,
                                                                        security::Password body);

// How the server is protected and whether the caller is the administrator; every caller
// that passed the guard gets it.
base::Result<base::json::JsonValue> securityStatus(const AdminCall& call);

}  // namespace korvel::server::admin
