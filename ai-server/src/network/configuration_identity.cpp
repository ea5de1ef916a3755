/*
 * Turns settings, TLS configuration and firewall observations into compact JSON texts and keys
 * them with HMAC-SHA256 under the security secret, so that two states can be compared by their
 * digests. configuration_baseline works from the live settings and the loaded TLS state,
 * configuration_baseline_of from values the caller already holds. Both go through baseline_text,
 * so equal inputs and an equal secret give equal digests.
 */
#include "korvel/server/network/configuration_identity.hpp"

#include <utility>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/json.hpp"
#include "korvel/platform/firewall_inspection.hpp"
#include "korvel/server/tls/state_access.hpp"

namespace korvel::server::network {

namespace json = base::json;
using json::JsonValue;

std::string baseline_text(const core::Settings& settings, const tls::TlsState& state) {
  // A changed key or spelling here changes the digests, so check_plan would refuse plans made
  // before the change.
  const JsonValue text = json::object_from_entries({
      {"revision", settings.revision},
      {"port", settings.port},
      {"access", settings.access == core::Access::network ? "network" : "local"},
      {"tls", state.config ? tls::tls_config_to_value(*state.config) : JsonValue(nullptr)},
  });
  return json::write_json_compact(text);
}

std::string configuration_baseline_of(const core::Settings& settings, const tls::TlsState& state,
                                      std::string_view secret) {
  return base::crypto::hmac_sha256_hex(secret, baseline_text(settings, state));
}

base::Result<std::string> configuration_baseline(core_state::CoreLock& records,
                                                 const tls::TlsRecord& tls_state) {
  // The settings are copied in a scope of their own, so the read handle is gone before the TLS
  // state loads and before digest_with_live_secret takes a second one.
  core::Settings settings;
  {
    auto live = records.read();
    settings = live->settings;
  }
  const tls::TlsState state = KORVEL_TRY(tls::load_tls_state(tls_state));
  return digest_with_live_secret(records, baseline_text(settings, state));
}

JsonValue firewall_manager_state(const JsonValue& inspection) {
  return platform::observed_firewall_identity(inspection);
}

// Since checked_at is part of the text, two runs with different times get different digests even
// when the rest is equal.
std::string diagnostic_binding_text(std::string_view baseline,
                                    const platform::FirewallTarget& target,
                                    const std::optional<tls::TlsConfig>& tls,
                                    const JsonValue& manager_state, std::uint64_t checked_at) {
  JsonValue tls_part(nullptr);
  if (tls) {
    tls_part = json::object_from_entries({
        {"mode", std::string(tls->mode.text())},
        {"domain", tls->domain},
        {"challenge", tls->challenge_method},
        {"public_port", json::value_or_null(tls->public_https_port)},
    });
  }
  const JsonValue text = json::object_from_entries({
      {"baseline", std::string(baseline)},
      {"target", json::to_json_value(target)},
      {"profiles", manager_state},
      {"checked_at", checked_at},
      {"tls", std::move(tls_part)},
  });
  return json::write_json_compact(text);
}

std::string digest_with_live_secret(core_state::CoreLock& records, std::string_view text) {
  auto live = records.read();
  return base::crypto::hmac_sha256_hex(live->security.secret, text);
}

JsonValue diagnostic_check(std::string_view code, std::string_view state, JsonValue details) {
  return json::object_from_entries({
      {"code", std::string(code)},
      {"state", std::string(state)},
      {"details", std::move(details)},
  });
}

}  // namespace korvel::server::network
