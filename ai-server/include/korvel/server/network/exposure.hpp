// Whether the settings' exposure (access mode and port) fits the HTTPS configuration: a
// local reverse proxy needs the server on loopback, and ACME's HTTP-01 challenge needs it
// reachable from the network. Pure function; any thread may call it.
#pragma once

#include <optional>

#include "korvel/base/error.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/server/tls/config.hpp"

namespace korvel::server::network {

// The settings' own limits ("INVALID_SETTINGS"), then with a configuration its validation
// against the settings' port, "REVERSE_PROXY_REQUIRES_LOCAL" and "HTTP01_REQUIRES_NETWORK";
// all 400.
base::Result<void> validate_exposure_settings(const core::Settings& settings,
                                              const std::optional<tls::TlsConfig>& config);

}  // namespace korvel::server::network
