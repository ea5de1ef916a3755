/*
 * Loads the stored TLS state afresh on each call, giving a default TlsState when none is stored
 * and passing read errors on.
 */
#include "korvel/server/tls/state_file.hpp"

#include <optional>
#include <utility>

#include "korvel/server/storage/store.hpp"

namespace korvel::server::tls {

base::Result<TlsState> load_tls_state(const state::AppState& state) {
  std::optional<TlsState> stored =
      KORVEL_TRY(storage::read_json_tls_state(state.data_directory(), storage::tls_state_file));
  if (!stored) return TlsState{};
  return std::move(*stored);
}

}  // namespace korvel::server::tls
