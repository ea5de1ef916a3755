#include "korvel/server/tls/state_access.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "korvel/server/tls/record_files.hpp"

namespace korvel::server::tls {

base::Result<TlsState> load_tls_state(const TlsStateCache& cache) {
  auto current = KORVEL_TRY(cache.current());
  return TlsState(*current);
}

std::uint64_t tls_retry_delay(std::uint32_t failures) {
  const std::uint32_t doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 10);
  return std::min<std::uint64_t>(std::uint64_t{60} << doublings, 21600);
}

void record_tls_failure(const TlsStateCache& cache, const std::filesystem::path& data_directory,
                        std::string_view code, const base::Clock& clock) {
  auto loaded = load_tls_state(cache);
  if (!loaded) return;
  TlsState state = std::move(*loaded);
  state.last_error = std::string(code);
  if (state.failures < std::numeric_limits<std::uint32_t>::max()) ++state.failures;
  const bool ordering =
      state.pending_config || (state.config && state.config->mode == TlsMode::letsencrypt);
  if (ordering) {
    state.retry_at = base::unix_now(clock) + tls_retry_delay(state.failures);
  } else {
    state.retry_at.reset();
  }
  (void)write_tls_state(data_directory, state);
}

}  // namespace korvel::server::tls
