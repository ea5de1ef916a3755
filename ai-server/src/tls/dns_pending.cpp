/*
 * Parses the pending record's JSON into an optional, so "no record" can be expressed.
 */
#include "korvel/server/tls/dns_pending.hpp"

namespace korvel::server::tls {

base::json::JsonResult<std::optional<Record>> parse_dns_pending_json(std::string_view bytes) {
  return base::json::read_json_bytes<std::optional<Record>>(bytes);
}

}  // namespace korvel::server::tls
