// Reading the stored HTTPS state for a decision, and booking a failed TLS attempt with its
// back-off. Both read `tls/state.json` through its cache, which notices every write. Block on
// the disk (the booking writes); any thread; no lock is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "korvel/base/clock.hpp"
#include "korvel/base/error.hpp"
#include "korvel/server/tls/state.hpp"
#include "korvel/server/tls/state_cache.hpp"

namespace korvel::server::tls {

// A copy of the stored state; the default one without a file; "STORAGE_CORRUPT" 503 or the
// storage errors.
base::Result<TlsState> load_tls_state(const TlsStateCache& cache);

// The wait after the n-th failure in a row: 60 s doubled per earlier failure, at most 6 h.
std::uint64_t tls_retry_delay(std::uint32_t failures);

// Sets `last_error`, counts the failure (stopping at the largest count) and, when an order is
// pending or ACME is configured, sets `retry_at` to now plus the delay (else clears it); then
// writes the state. A state that cannot be read or written is simply not booked.
void record_tls_failure(const TlsStateCache& cache, const std::filesystem::path& data_directory,
                        std::string_view code, const base::Clock& clock);

}  // namespace korvel::server::tls
