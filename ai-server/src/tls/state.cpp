/*
 * Parses the TLS state from JSON bytes or an open file, and holds the change that turns HTTPS off.
 */
#include "korvel/server/tls/state.hpp"

namespace korvel::server::tls {

base::json::JsonResult<TlsState> parse_tls_state_json(std::string_view bytes) {
  return base::json::read_json_bytes<TlsState>(bytes);
}

base::json::JsonResult<TlsState> read_tls_state_json(base::UniqueFd fd, std::size_t limit) {
  return base::json::read_json_file<TlsState>(std::move(fd), limit);
}

// Cannot fail; the result type lets it serve as a change for change_tls_state.
base::Result<void> switch_https_off(TlsState& state) {
  state.enabled = false;
  state.config.reset();
  state.pending_config.reset();
  state.last_error.reset();
  return {};
}

}  // namespace korvel::server::tls
