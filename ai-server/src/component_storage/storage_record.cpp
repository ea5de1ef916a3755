/*
 * Guards the storage layout with a shared mutex: readers get a copy under the shared lock, and a
 * writer edits the layout in place under the exclusive one. A poisoned record refuses reads, while
 * write_lock() leaves that check to its caller.
 */
#include "korvel/server/component_storage/storage_record.hpp"

namespace korvel::server::component_storage {

StorageRecord::StorageRecord(std::filesystem::path data_directory, Layout layout)
    : data_directory_(std::move(data_directory)), layout_(std::move(layout)) {}

base::Result<Layout> StorageRecord::layout() const {
  std::shared_lock lock(lock_);
  if (poisoned_) return base::fail("STORAGE_UNAVAILABLE", 500);
  return layout_;
}

CheckedGuard<std::unique_lock<std::shared_mutex>> StorageRecord::write_lock() {
  std::unique_lock lock(lock_);
  bool poisoned = poisoned_;
  return {std::move(lock), poisoned};
}

// The guard goes unused here; it makes callers show that they hold the write lock.
Layout& StorageRecord::layout_under(std::unique_lock<std::shared_mutex>&) {
  return layout_;
}

void StorageRecord::mark_poisoned() {
  poisoned_ = true;
}

}  // namespace korvel::server::component_storage
