#include "korvel/server/tls/status.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "korvel/server/tls/config.hpp"
#include "korvel/server/tls/https_redirect.hpp"
#include "korvel/server/tls/state_file.hpp"

namespace korvel::server::tls {
namespace {

using base::json::JsonValue;

JsonValue text_or_null(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue(nullptr);
}

JsonValue seconds_or_null(const std::optional<std::uint64_t>& seconds) {
  return seconds ? JsonValue(*seconds) : JsonValue(nullptr);
}

// Whole seconds since the Unix epoch; 0 for a clock set before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

JsonValue tls_status_json(const state::AppState& state) {
  const auto loaded = load_tls_state(state);
  if (!loaded) {
    return base::json::object_from_entries(
        {{"enabled", false}, {"last_error", "TLS_STATE_UNAVAILABLE"}});
  }
  const TlsState& tls = *loaded;
  const bool serving = state->secure_listener_up.load();
  const bool active =
      serving && tls.expires_at && unix_seconds(state->clock.wall_now()) < *tls.expires_at;
  const std::optional<TlsConfig>& config = tls.config;
  return base::json::object_from_entries({
      {"enabled", tls.enabled},
      {"active", active},
      {"domain", text_or_null(tls.domain)},
      {"expires_at", seconds_or_null(tls.expires_at)},
      {"last_error", text_or_null(tls.last_error)},
      {"canonical_url", config ? JsonValue(canonical_url(*config)) : JsonValue(nullptr)},
      {"pending", tls.pending_config.has_value()},
      {"mode", config ? JsonValue(config->mode) : JsonValue(nullptr)},
      {"config", config ? tls_config_to_value(*config) : JsonValue(nullptr)},
      {"renew_at", seconds_or_null(tls.renew_at)},
      {"retry_at", seconds_or_null(tls.retry_at)},
  });
}

}  // namespace korvel::server::tls
