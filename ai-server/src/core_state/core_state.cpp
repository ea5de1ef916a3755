/*
 * Publishes an immutable snapshot of part of the core records whenever a writer has changed that
 * part. The comparison covers settings, security and the two flags, so a change to operations
 * alone publishes nothing.
 */
#include "korvel/server/core_state/core_state.hpp"

#include <utility>

#include "korvel/server/core_state/operations_file.hpp"

namespace korvel::server::core_state {
namespace {

std::shared_ptr<const Snapshot> snapshot_of(const CoreState& records) {
  return std::make_shared<const Snapshot>(
      Snapshot{records.settings, records.security, records.maintenance, records.storage_busy});
}

bool same(const Snapshot& published, const CoreState& records) {
  return published.maintenance == records.maintenance &&
         published.storage_busy == records.storage_busy && published.settings == records.settings &&
         published.security == records.security;
}

}  // namespace

// Runs before the guard's members are destroyed, so the records are still locked while they are
// compared and copied. A guard that was moved from owns no lock and publishes nothing.
CoreLock::Writing::~Writing() {
  if (lock_.owns_lock()) owner_->publish_if_changed();
}

CoreLock::CoreLock(std::filesystem::path data_directory, const base::Clock& clock,
                   CoreState initial)
    : data_directory_(std::move(data_directory)),
      clock_(clock),
      records_(std::move(initial)),
      snapshot_(snapshot_of(records_)),
      operations_file_(data_directory_, core_state::operations_file) {}

void CoreLock::publish_if_changed() {
  if (!same(*snapshot_.load(), records_)) snapshot_.store(snapshot_of(records_));
}

}  // namespace korvel::server::core_state
