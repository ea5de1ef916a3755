/*
 * Binds one operation id to the core lock so that running work can report on itself. Some calls
 * pass on to the operation functions, while phase and result display change memory only and are
 * not written to disk here.
 */
#include "korvel/server/core_state/operation_sink.hpp"

#include <utility>

#include "korvel/server/core_state/operations.hpp"

namespace korvel::server::core_state {

base::Result<void> OperationSink::preparing(std::uint64_t base) {
  return set_operation_preparing(main_, id_, base);
}

base::Result<void> OperationSink::progress(std::string_view phase, std::uint64_t done) {
  return update_operation_progress(main_, id_, phase, done);
}

// Returns the phase it replaced, so a caller can put it back; an unknown id gives nullopt.
std::optional<std::string> OperationSink::show_phase(std::string phase) {
  auto records = main_.lock();
  const auto found = records->operations.find(id_);
  if (found == records->operations.end()) return std::nullopt;
  return std::exchange(found->second.phase, std::move(phase));
}

void OperationSink::show_result(base::json::JsonValue result) {
  auto records = main_.lock();
  if (const auto found = records->operations.find(id_); found != records->operations.end())
    found->second.result = std::move(result);
}

base::Result<void> OperationSink::record(OperationReport report) {
  return record_operation_report(main_, id_, std::move(report));
}

bool OperationSink::cancel_requested() const {
  auto records = main_.read();
  const auto found = records->operations.find(id_);
  // An operation that is no longer registered counts as cancelled.
  return found == records->operations.end() || found->second.cancelled;
}

}  // namespace korvel::server::core_state
