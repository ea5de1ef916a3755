// The `tls` member of the server status: what is known of HTTPS, built from
// `tls/state.json` (through its record), whether the HTTPS listener is serving, and the clock.
// Takes no lock of the server's records (the status route may call it while holding the main
// lock). Any thread may call it.
#pragma once

#include "korvel/base/clock.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/tls/tls_record.hpp"

namespace korvel::server::tls {

// The members `enabled`, `active`, `domain`, `expires_at`, `last_error`, `canonical_url`,
// `pending`, `mode`, `config`, `renew_at`, `retry_at` in that order (absent values as null);
// only {"enabled":false,"last_error":"TLS_STATE_UNAVAILABLE"} when the state cannot be read.
// `active` needs the HTTPS listener serving and a certificate that has not expired.
base::json::JsonValue tls_status_json(const TlsRecord& cache, bool serving,
                                      const base::Clock& clock);

}  // namespace korvel::server::tls
