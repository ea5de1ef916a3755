/*
 * Reads a stored resource history as JSON from an open descriptor, which it takes over.
 */
#include "korvel/server/telemetry/resource_history.hpp"

namespace korvel::server::telemetry {

base::json::JsonResult<Stored> read_resource_history_json(base::UniqueFd fd) {
  return base::json::read_json_file<Stored>(std::move(fd), resource_history_read_limit);
}

}  // namespace korvel::server::telemetry
