/*
 * Hands out the DNS method's constant as the default, in an owned string.
 */
#include "korvel/server/tls/challenge.hpp"

namespace korvel::server::tls {

std::string default_challenge_method() {
  return std::string(dns_challenge_method);
}

}  // namespace korvel::server::tls
