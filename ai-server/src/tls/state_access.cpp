/*
 * Copies the current TLS state out of the record and notes failures in it.
 */
#include "korvel/server/tls/state_access.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace korvel::server::tls {

base::Result<TlsState> load_tls_state(const TlsRecord& record) {
  auto current = KORVEL_TRY(record.current());
  return TlsState(*current);
}

// Doubles from 60 seconds: failure 1 gives 60, 5 gives 960, and 10 gives 30720, cut to 21600.
// Capping the doublings keeps the shift in range.
std::uint64_t tls_retry_delay(std::uint32_t failures) {
  const std::uint32_t doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 10);
  return std::min<std::uint64_t>(std::uint64_t{60} << doublings, 21600);
}

void record_tls_failure(TlsRecord& record, std::string_view code, const base::Clock& clock) {
  (void)change_tls_state_now(record, [&](TlsState& state) -> base::Result<void> {
    state.last_error = std::string(code);
    if (state.failures < std::numeric_limits<std::uint32_t>::max()) ++state.failures;
    // A retry time is set only while a configuration is pending or Let's Encrypt is in use.
    const bool ordering =
        state.pending_config || (state.config && state.config->mode == TlsMode::letsencrypt);
    if (ordering) {
      state.retry_at = base::unix_now(clock) + tls_retry_delay(state.failures);
    } else {
      state.retry_at.reset();
    }
    return {};
  });
}

}  // namespace korvel::server::tls
