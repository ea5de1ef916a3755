/*
 * Parses stored operations and marks one that a restart cut off as failed.
 */
#include "korvel/server/state/operation.hpp"

namespace korvel::server::state {

base::json::JsonResult<Operations> parse_operations_json(std::string_view bytes) {
  return base::json::read_json_bytes<Operations>(bytes);
}

Operation fail_interrupted_operations(Operation operation) {
  // Updates leave here unchanged whatever their status, so this check must precede the status
  // checks.
  if (operation.kind == "update") return operation;
  if (operation.status == "failed" || operation.status == "completed" ||
      operation.status == "cancelled") {
    return operation;
  }
  operation.status = "failed";
  operation.error = "SERVER_RESTARTED";
  return operation;
}

}  // namespace korvel::server::state
