// Serving a certificate over HTTPS: the one procedure that starts, reloads or replaces the
// HTTPS listener set (`activate_certificate`), the start-up step that serves the stored
// certificate again, and the end of serving at shutdown.
//
// Callers hold the TLS lock (`tls_state.lock()`) for the whole call and pass its slot;
// activation takes the network configuration lock itself (retrying for up to 10 s) and the
// main lock only for short reads. Runs on any executor; the file and certificate work goes to
// the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/server/https/https_parts.hpp"
#include "korvel/server/tls/https_listeners.hpp"
#include "korvel/server/tls/state.hpp"

namespace korvel::server::https {

// Checks `material` for the domain of `tls.config` against the trust anchors, builds its TLS
// configuration, binds the sockets unless the running set has the port and access mode
// already, stores `tls` as the served state (enabled, domain, not-after, material; failures
// cleared; `renew_at` set for "letsencrypt" when absent) and then reloads or replaces the
// set. Nothing running or stored changes on failure: "TLS_CONFIGURATION_REQUIRED" 400, the
// certificate checks' errors, "CERTIFICATE_KEY_MISMATCH" 400, "NETWORK_CONFIGURATION_BUSY"
// 409 and the lock's errors, the exposure checks' errors, "HTTPS_PORT_UNAVAILABLE" 409, the
// storage errors.
boost::asio::awaitable<base::Result<void>> activate_certificate(const HttpsParts& parts,
                                                                tls::TlsState tls,
                                                                tls::Material material,
                                                                tls::HttpsListenerSlot& slot);

// At start-up, once the server body fixed what the listeners serve: an enabled stored state
// is served again; a failure ("TLS_LOCAL_CONFIGURATION_REQUIRED" 503 without a certificate)
// is booked in the state and the server goes on without HTTPS.
boost::asio::awaitable<void> serve_stored_certificate(const HttpsParts& parts);

// Empties the slot (graceful stop) and clears the serving flag. The caller holds the TLS lock.
void stop_https(const HttpsParts& parts, tls::HttpsListenerSlot& slot);

// The renewal value of a validity: two thirds in, not before `now`.
std::uint64_t renewal_time(std::uint64_t not_before, std::uint64_t not_after, std::uint64_t now);

}  // namespace korvel::server::https
