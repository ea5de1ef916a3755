// Reading the stored HTTPS state, `tls/state.json` in the data directory. The file is read
// and parsed anew on every call (nothing is cached), so a change of the state is in force
// from the next caller on. Blocks on file I/O; takes no lock; any thread may call it.
#pragma once

#include "korvel/base/error.hpp"
#include "korvel/server/state/app_state.hpp"
#include "korvel/server/tls/state.hpp"

namespace korvel::server::tls {

// The stored state; the default state (HTTPS off, no configuration) when the file does not
// exist. "STORAGE_CORRUPT" 503 for bytes that are not a `TlsState`, the storage errors
// ("STORAGE_UNAVAILABLE" 500, "STORAGE_SPACE_EXHAUSTED" 507) when it cannot be read.
base::Result<TlsState> load_tls_state(const state::AppState& state);

}  // namespace korvel::server::tls
