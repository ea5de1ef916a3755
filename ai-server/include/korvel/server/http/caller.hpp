// Working out the caller of one request from its credentials: a client key sent as a bearer
// token, an administrator session sent as the `korvel_session` cookie or as a bearer token,
// or nobody. Reads the request's settings and security snapshot and takes the session store's
// lock; never suspends.
#pragma once

#include <optional>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>

#include "korvel/base/error.hpp"
#include "korvel/server/http/auth.hpp"
#include "korvel/server/http/front_parts.hpp"

namespace korvel::server::http {

// IPv4 127.0.0.0/8 or exactly ::1 (an IPv4-mapped address is not loopback).
bool is_loopback(const std::optional<boost::asio::ip::address>& peer);

// The caller, or "CSRF_REQUIRED" 403 for a session cookie on a state-changing request
// without its CSRF value. `forwarded` says the request was relayed by the local reverse
// proxy (such a caller is never taken as one on this machine).
base::Result<Auth> resolve_caller(const boost::beast::http::fields& headers,
                                  const std::optional<boost::asio::ip::address>& peer,
                                  const FrontParts& front, const core_state::Snapshot& records,
                                  bool state_changing, bool forwarded);

}  // namespace korvel::server::http
