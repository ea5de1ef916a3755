// The rules an HTTPS configuration must satisfy before the server accepts it, checked
// against the plain HTTP port of the settings. Pure functions without state or I/O (the
// certificate files are looked at only when a configuration is applied); any thread may
// call them.
#pragma once

#include <cstdint>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/server/tls/config.hpp"

namespace korvel::server::tls {

// Success, or a 400 error with the code of the first rule broken: "INVALID_TLS_CONFIGURATION",
// "INVALID_DOMAIN", "INVALID_HTTPS_PORT", "DNS_CONFIGURATION_REQUIRED",
// "INVALID_DNS_CONFIGURATION" or "INVALID_ACME_CHALLENGE_METHOD".
base::Result<void> validate_tls_config(const TlsConfig& config, std::uint16_t http_port);

// At most 253 bytes, at least one dot, no final dot, labels of 1 to 63 lower-case ASCII
// letters, digits and inner hyphens, and not an IP address.
bool is_valid_domain_name(std::string_view name);
// An at sign, at most 254 bytes, no line break.
bool is_valid_email(std::string_view text);

}  // namespace korvel::server::tls
