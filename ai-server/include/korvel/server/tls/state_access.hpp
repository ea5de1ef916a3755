// Reading the stored HTTPS state for a decision, and booking a failed TLS attempt with its
// back-off, both through the state's record (tls_record.hpp). Block on the disk (the booking
// writes); any thread; the booking is made by the holder of the TLS lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "korvel/base/clock.hpp"
#include "korvel/base/error.hpp"
#include "korvel/server/tls/state.hpp"
#include "korvel/server/tls/tls_record.hpp"

namespace korvel::server::tls {

// A copy of the stored state; the default one without a file; "STORAGE_CORRUPT" 503 or the
// storage errors.
base::Result<TlsState> load_tls_state(const TlsRecord& record);

// The wait after the n-th failure in a row: 60 s doubled per earlier failure, at most 6 h.
std::uint64_t tls_retry_delay(std::uint32_t failures);

// Sets `last_error`, counts the failure (stopping at the largest count) and, when an order is
// pending or ACME is configured, sets `retry_at` to now plus the delay (else clears it); then
// writes the state. A state that cannot be read or written is simply not booked.
void record_tls_failure(TlsRecord& record, std::string_view code, const base::Clock& clock);

}  // namespace korvel::server::tls
