#include "korvel/server/tls/challenge.hpp"

namespace korvel::server::tls {

std::string default_challenge_method() {
  return "dns-01";
}

}  // namespace korvel::server::tls
