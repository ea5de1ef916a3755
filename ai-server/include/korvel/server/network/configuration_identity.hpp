// What identifies an exposure: the configuration baseline (a keyed digest over the running
// settings' revision, port and access and the stored TLS configuration) and a diagnostic's
// `configuration_id` (a keyed digest over the baseline, the firewall target, the firewall
// manager seen and the time of the check). The server, the firewall command and the
// updater recompute these texts from their own copies, so each is built by one compact
// writer with its keys in a fixed order: equal inputs give byte-identical texts. Digests are
// HMAC-SHA256 keyed with the bytes of the server secret, as 64 lowercase hexadecimal
// characters; compare them with `base::crypto::constant_time_eq`.
//
// The pure functions may run on any thread. `configuration_baseline` takes the main lock
// twice for short copies and reads `tls/state.json` through its record (may block on the disk).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/json/value.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/platform/firewall_target.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/tls/config.hpp"
#include "korvel/server/tls/state.hpp"
#include "korvel/server/tls/tls_record.hpp"

namespace korvel::server::network {

// {"revision","port","access","tls"}: "tls" is the stored configuration in its stored form
// (whether or not it is enabled), null without one.
std::string baseline_text(const core::Settings& settings, const tls::TlsState& state);

// The keyed digest of `baseline_text`; what the firewall command recomputes from the files.
std::string configuration_baseline_of(const core::Settings& settings, const tls::TlsState& state,
                                      std::string_view secret);

// The baseline of the running exposure: the live settings and secret, the stored TLS state.
// The errors of reading the TLS state.
base::Result<std::string> configuration_baseline(core_state::CoreLock& records,
                                                 const tls::TlsRecord& tls_state);

// {"manager","profiles","zones"} from a firewall inspection's "manager", "active_profiles"
// and "active_zones"; null for each one missing, and for all three when `inspection` is not
// an object.
base::json::JsonValue firewall_manager_state(const base::json::JsonValue& inspection);

// {"baseline","target","profiles","checked_at","tls"}: "profiles" is the manager state,
// "checked_at" seconds since the Unix epoch, "tls" null without a configuration in effect,
// else {"mode","domain","challenge","public_port"}.
std::string diagnostic_binding_text(std::string_view baseline,
                                    const platform::FirewallTarget& target,
                                    const std::optional<tls::TlsConfig>& tls,
                                    const base::json::JsonValue& manager_state,
                                    std::uint64_t checked_at);

// The keyed digest of a text under the live server secret (the main lock held for the
// digest only).
std::string digest_with_live_secret(core_state::CoreLock& records, std::string_view text);

// One entry of a diagnostic: {"code","state","details"}.
base::json::JsonValue diagnostic_check(std::string_view code, std::string_view state,
                                       base::json::JsonValue details);

}  // namespace korvel::server::network
