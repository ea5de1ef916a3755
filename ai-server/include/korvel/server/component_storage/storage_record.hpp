// The data directory of the server and the component-storage layout in force.
//
// `StorageRecord` is made once at start-up by `prepare_storage_layout` (which creates the
// fixed folders and finishes or undoes an interrupted relocation) and then lives in the
// application state. The layout sits under a read-write lock with a poisoned flag: the
// lookups take it for reading; changes take it for writing and write
// `component-storage.json` before memory changes, so no reader sees a layout that is not on
// disk. Every member may be called from any thread; the lock is a blocking one, held only for
// short work and never across a suspension point. The component lock beside it is an awaitable
// one, held for their whole run by installations, storage changes and update passes, so that
// the layout, and so every component path, stays put meanwhile; it comes first in the lock
// order (state/app_state.hpp).
#pragma once

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "korvel/base/async/async_mutex.hpp"
#include "korvel/base/error.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/component_storage/records.hpp"

namespace korvel::server::component_storage {

// A guard that also says whether an earlier holder failed while holding the lock; a caller
// that meets a poisoned lock abandons its work as an internal error.
template <class Guard>
struct CheckedGuard {
  Guard guard;
  bool poisoned = false;
};

class StorageRecord {
 public:
  StorageRecord(std::filesystem::path data_directory, Layout layout);

  StorageRecord(const StorageRecord&) = delete;
  StorageRecord& operator=(const StorageRecord&) = delete;

  // As given at start-up, not canonicalised.
  const std::filesystem::path& data_directory() const { return data_directory_; }

  // A copy of the layout in force, or "STORAGE_UNAVAILABLE" 500 when the lock is poisoned.
  base::Result<Layout> layout() const;

  // For the relocation code: the write guard with the poisoned flag, and the layout it
  // guards. Call `mark_poisoned`, still holding the guard, before giving up half way
  // through a change.
  CheckedGuard<std::unique_lock<std::shared_mutex>> write_lock();
  Layout& layout_under(std::unique_lock<std::shared_mutex>& held);
  void mark_poisoned();

  // The component lock (see above).
  base::AsyncMutex& component_lock() { return component_lock_; }

 private:
  std::filesystem::path data_directory_;
  mutable std::shared_mutex lock_;
  bool poisoned_ = false;  // guarded by lock_
  Layout layout_;
  base::AsyncMutex component_lock_;
};

// Creates or checks the data directory and its fixed folders (0700), loads the layout and
// finishes or undoes an interrupted relocation (a failure of that prints
// "COMPONENT_MIGRATION_RECOVERY_REQUIRED" on standard error and start-up goes on).
base::Result<std::shared_ptr<StorageRecord>> prepare_storage_layout(
    const std::filesystem::path& data_directory);

// Lookups, each under the read lock; they do not touch the disk.
base::Result<std::filesystem::path> downloads_dir(const StorageRecord& record);
base::Result<std::filesystem::path> component_downloads_dir(const StorageRecord& record,
                                                            const catalog::Offer& offer);
base::Result<std::filesystem::path> component_dir(const StorageRecord& record,
                                                  const catalog::Offer& offer);

// Forgets the storage-location entry of a component being removed; writes
// `component-storage.json` (revision + 1) only when there was an entry.
base::Result<void> update_component_locations(StorageRecord& record, const catalog::Offer& offer);

}  // namespace korvel::server::component_storage
