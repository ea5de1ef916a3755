/*
 * Parses the stored resource history from a descriptor it takes over, within a read limit.
 */
#include "korvel/server/state/resource_history.hpp"

namespace korvel::server::state {

base::json::JsonResult<Stored> read_resource_history_json(base::UniqueFd fd) {
  return base::json::read_json_file<Stored>(std::move(fd), resource_history_read_limit);
}

}  // namespace korvel::server::state
