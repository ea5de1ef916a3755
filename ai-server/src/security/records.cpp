/*
 * Binds the Security record to the shared JSON helpers, for bytes in memory, for a file descriptor
 * it takes over with a size limit, and for pretty-printed output.
 */
#include "korvel/server/security/records.hpp"

#include <utility>

namespace korvel::server::security {

base::json::JsonResult<Security> parse_security_json(std::string_view bytes) {
  return base::json::read_json_bytes<Security>(bytes);
}

base::json::JsonResult<Security> read_security_json(base::UniqueFd fd, std::size_t limit) {
  return base::json::read_json_file<Security>(std::move(fd), limit);
}

std::string serialize_security(const Security& security) {
  return base::json::write_json_pretty(security);
}

}  // namespace korvel::server::security
