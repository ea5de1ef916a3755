// The TLS background task: every round (10 s apart) it orders for a configuration left pending
// by a failed TLS change once its back-off passed, re-binds the HTTPS listener when the
// settings' access mode changed, and then by mode: "letsencrypt" asks the authority's renewal
// information when its time has come and orders a new certificate once renewal is due (an
// empty listener slot serves the stored certificate again while it is valid and not due);
// "external" reads the operator's certificate files again and serves them when they changed.
// Rounds skip while an update is in maintenance or a TLS change holds the TLS lock; failures are
// booked in the TLS state.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "korvel/server/https/https_parts.hpp"

namespace korvel::server::https {

// The pause between rounds: 10 s, lowered in tests by KORVEL_TEST_TLS_ROUND_MS.
std::chrono::steady_clock::duration tls_round_pause();

// One round (after its pause); holds the update gate for reading throughout.
boost::asio::awaitable<void> tls_renewal_round(const HttpsParts& parts);

// Rounds until the shutdown token is cancelled.
boost::asio::awaitable<void> tls_renewal_task(HttpsParts parts);

}  // namespace korvel::server::https
