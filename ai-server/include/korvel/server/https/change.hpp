// Applying a TLS configuration in the background after PUT /api/v1/tls: the operator's
// certificate files are read and served (mode "external"), a certificate is ordered from the
// ACME authority and served (mode "letsencrypt"; the configuration stays pending until the
// order succeeds, and a change of nothing but the HSTS settings or the public port serves the
// certificate in use again), or the server goes behind its local reverse proxy and stops its
// own HTTPS listeners (mode "reverse_proxy"). Progress is reported through the operation's
// sink and the outcome returned to the launcher; a failure is also booked in the TLS state.
//
// The task holds the update gate for reading and the TLS lock for its whole run.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/core_state/operation_sink.hpp"
#include "korvel/server/https/https_parts.hpp"
#include "korvel/server/tls/config.hpp"

namespace korvel::server::https {

// True when `requested` differs from `stored` only in the public port or the HSTS settings,
// so the certificate in use can serve it; false without a stored configuration or when the
// two are equal (re-submitting a configuration orders anew).
bool keep_current_certificate(const std::optional<tls::TlsConfig>& stored,
                              const tls::TlsConfig& requested);

// {"canonical_url", "mode"} of `config`, or the error: "SERVER_UPDATING" 409, the state's
// storage errors, the exposure and port checks' errors, "OPERATION_CANCELLED" 409, the
// certificate files' errors, the activation's errors. The caller holds the TLS lock.
boost::asio::awaitable<base::Result<base::json::JsonValue>> apply_tls_change(
    const HttpsParts& parts, const tls::TlsConfig& config, core_state::OperationSink& operation,
    tls::HttpsListenerSlot& slot);

// Runs the change, books a failure in the TLS state and gives the operation's outcome.
boost::asio::awaitable<base::Result<base::json::JsonValue>> tls_change_task(
    HttpsParts parts, tls::TlsConfig config, core_state::OperationSink& operation);

}  // namespace korvel::server::https
