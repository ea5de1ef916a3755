// The `tls` member of the server status: what is known of HTTPS, built from
// `tls/state.json`, the serving flag of the application state and the clock. Reads the file
// anew on each call and takes no lock of the application state (the status route may call it
// while holding the main lock). Any thread may call it.
#pragma once

#include "korvel/base/json.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::tls {

// The members `enabled`, `active`, `domain`, `expires_at`, `last_error`, `canonical_url`,
// `pending`, `mode`, `config`, `renew_at`, `retry_at` in that order (absent values as null);
// only {"enabled":false,"last_error":"TLS_STATE_UNAVAILABLE"} when the state cannot be read.
// `active` needs the HTTPS listener serving and a certificate that has not expired.
base::json::JsonValue tls_status_json(const state::AppState& state);

}  // namespace korvel::server::tls
