/*
 * Converts the pending update record between its typed form and JSON; an empty optional goes
 * through the same reader and writer as a present record.
 */
#include "korvel/server/updates/pending.hpp"

namespace korvel::server::updates {

base::json::JsonResult<std::optional<Pending>> parse_pending_update_json(std::string_view bytes) {
  return base::json::read_json_bytes<std::optional<Pending>>(bytes);
}

std::string serialize_pending_update(const std::optional<Pending>& pending) {
  return base::json::write_json_pretty(pending);
}

base::json::JsonValue pending_update_to_value(const Pending& pending) {
  return base::json::to_json_value(pending);
}

}  // namespace korvel::server::updates
