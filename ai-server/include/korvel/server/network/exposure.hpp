// Whether the settings' exposure (access mode and port) fits the HTTPS configuration: a
// local reverse proxy needs the server on loopback, and ACME's HTTP-01 challenge needs it
// reachable from the network; and what the host firewall must let through for it. The
// pure functions may run on any thread; `settings_or_current` takes the main lock briefly.
#pragma once

#include <optional>

#include "korvel/base/error.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/platform/firewall_target.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/tls/config.hpp"
#include "korvel/server/tls/tls_record.hpp"

namespace korvel::server::network {

// The settings' own limits ("INVALID_SETTINGS"), then with a configuration its validation
// against the settings' port, "REVERSE_PROXY_REQUIRES_LOCAL" and "HTTP01_REQUIRES_NETWORK";
// all 400.
base::Result<void> validate_exposure_settings(const core::Settings& settings,
                                              const std::optional<tls::TlsConfig>& config);

// The stored configuration when it is in effect: while HTTPS is on, or in mode
// "reverse_proxy" whatever `enabled` says; `given` when a caller has one. The errors of
// reading the state.
base::Result<std::optional<tls::TlsConfig>> tls_config_when_active(
    const tls::TlsRecord& cache, const std::optional<tls::TlsConfig>& given);

// Whether the HTTPS port of `config` can be taken: at once for "reverse_proxy" and for the
// port the serving listener already holds; else a probe bind on 0.0.0.0 (`network`) or
// 127.0.0.1, with the address reuse the real bind uses (so the server's own closed
// connections do not block it). "HTTPS_PORT_UNAVAILABLE" 400, or the errors of reading the
// state.
base::Result<void> ensure_https_port_free(const tls::TlsRecord& cache, bool serving,
                                          const tls::TlsConfig& config, bool network);

// The ports an exposure needs open: the settings' port (required unless HTTPS alone is
// served: "external", or "letsencrypt" with "dns-01"), and the HTTPS port unless there is
// no configuration or a local reverse proxy ends TLS.
platform::FirewallTarget exposure_firewall_target(const core::Settings& settings,
                                                  const std::optional<tls::TlsConfig>& config);

// `given`, else a copy of the live settings.
core::Settings settings_or_current(const std::optional<core::Settings>& given,
                                   core_state::CoreLock& records);

}  // namespace korvel::server::network
