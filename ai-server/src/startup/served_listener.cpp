/*
 * Logs a listener change that failed and puts the served access and port back into the stored
 * settings, unless those no longer match the refused ones.
 */
#include "korvel/server/startup/served_listener.hpp"

#include "korvel/server/core_state/settings_change.hpp"
#include "korvel/server/storage/diagnostics_log.hpp"

namespace korvel::server::startup {

boost::asio::awaitable<base::Result<void>> write_back_served_listener(const state::AppState& state,
                                                                      ListenerConfiguration served,
                                                                      ListenerConfiguration refused,
                                                                      std::string_view code) {
  storage::write_diagnostic_log(state->diagnostics, "listener_change_failed", std::nullopt,
                                std::nullopt, code);
  bool changed_since = false;
  auto serve_again = [&](core::Settings& copy, const core_state::CoreState&) -> base::Result<void> {
    if (copy.access != refused.access || copy.port != refused.port) {
      changed_since = true;
      return base::fail("SETTINGS_CHANGED");
    }
    copy.access = served.access;
    copy.port = served.port;
    // The restored values count as a new change: from revision 7 the record goes to 8, not back to
    // 6.
    copy.revision += 1;
    return {};
  };
  auto saved = co_await core_state::change_settings(state->records, serve_again);
  // A refusal by the callback counts as success, since the newer settings must stand; other errors
  // reach the caller.
  if (!saved && !changed_since) co_return std::unexpected(saved.error());
  co_return base::Result<void>();
}

}  // namespace korvel::server::startup
