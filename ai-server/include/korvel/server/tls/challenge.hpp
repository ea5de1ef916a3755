// How a certificate's domain is proven to the certificate authority. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace korvel::server::tls {

// The text behind `default_challenge_method`, also the reader's default of the field.
inline constexpr std::string_view dns_challenge_method = "dns-01";

// The default `challenge_method` of the TLS configuration: "dns-01".
std::string default_challenge_method();

}  // namespace korvel::server::tls
