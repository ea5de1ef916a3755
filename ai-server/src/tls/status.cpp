/*
 * Builds the JSON object that reports the TLS state, from a single snapshot so that its fields
 * agree with each other. When the state cannot be read, the object holds just `enabled` and
 * `last_error`, so a reader must not count on the other keys.
 */
#include "korvel/server/tls/status.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "korvel/server/tls/config.hpp"
#include "korvel/server/tls/https_redirect.hpp"

namespace korvel::server::tls {
namespace {

using base::json::JsonValue;
using base::json::value_or_null;

}  // namespace

JsonValue tls_status_json(const TlsRecord& cache, bool serving, const base::Clock& clock) {
  const auto loaded = cache.current();
  if (!loaded) {
    return base::json::object_from_entries(
        {{"enabled", false}, {"last_error", "TLS_STATE_UNAVAILABLE"}});
  }
  const TlsState& tls = **loaded;
  // Needs `serving` and a known expiry still ahead; in the very second of expiry it is already
  // false.
  const bool active = serving && tls.expires_at && base::unix_now(clock) < *tls.expires_at;
  const std::optional<TlsConfig>& config = tls.config;
  return base::json::object_from_entries({
      {"enabled", tls.enabled},
      {"active", active},
      {"domain", value_or_null(tls.domain)},
      {"expires_at", value_or_null(tls.expires_at)},
      {"last_error", value_or_null(tls.last_error)},
      {"canonical_url", config ? JsonValue(canonical_url(*config)) : JsonValue(nullptr)},
      {"pending", tls.pending_config.has_value()},
      {"mode", config ? JsonValue(std::string(config->mode.text())) : JsonValue(nullptr)},
      {"config", config ? tls_config_to_value(*config) : JsonValue(nullptr)},
      {"renew_at", value_or_null(tls.renew_at)},
      {"retry_at", value_or_null(tls.retry_at)},
  });
}

}  // namespace korvel::server::tls
