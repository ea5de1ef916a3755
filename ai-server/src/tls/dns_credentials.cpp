#include "korvel/server/tls/dns_credentials.hpp"

namespace korvel::server::tls {

base::json::JsonResult<Credentials> parse_dns_credentials_json(std::string_view bytes) {
  return base::json::read_json_bytes<Credentials>(bytes);
}

}  // namespace korvel::server::tls
