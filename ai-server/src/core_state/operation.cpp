/*
 * Parses stored operations, tells finished ones from running ones, and settles those that a
 * restart cut short.
 */
#include "korvel/server/core_state/operation.hpp"

namespace korvel::server::core_state {

base::json::JsonResult<Operations> parse_operations_json(std::string_view bytes) {
  return base::json::read_json_bytes<Operations>(bytes);
}

bool is_finished(const Operation& operation) {
  return operation.status == OperationStatus::completed ||
         operation.status == OperationStatus::failed ||
         operation.status == OperationStatus::cancelled;
}

Operation fail_interrupted_operations(Operation operation) {
  // An update keeps its stored status, even a running one; other unfinished kinds become failed
  // with SERVER_RESTARTED.
  if (operation.kind == OperationKind::update) return operation;
  if (is_finished(operation)) return operation;
  operation.status = OperationStatus::failed;
  operation.error = "SERVER_RESTARTED";
  return operation;
}

}  // namespace korvel::server::core_state
