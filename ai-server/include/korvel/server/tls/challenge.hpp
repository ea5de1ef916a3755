// How a certificate's domain is proven to the certificate authority. Pure functions.
#pragma once

#include <string>

namespace korvel::server::tls {

// The default `challenge_method` of the TLS configuration: "dns-01".
std::string default_challenge_method();

}  // namespace korvel::server::tls
