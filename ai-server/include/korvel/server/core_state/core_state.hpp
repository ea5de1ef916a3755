// The server's core record behind its main lock (`CoreState`: settings, security, installed
// components, catalog, profiles, capability knowledge, operations and the two hold flags,
// each with the one module that writes it),
// the lock itself with what it publishes (`CoreLock`), and the read-only copy the request
// guard and the caller identity use instead of taking the lock (`Snapshot`). The job table
// sits beside the record under the same lock, owned by the job queue (jobs/queue.hpp).
//
// Threads: `CoreLock` is shared by every thread. `lock()` and `read()` hold its plain mutex
// for as long as their guard lives: only for short in-memory work, never across a suspension
// point or a disk sync, never twice on one thread. A guard from `lock()` that leaves the
// settings, the security record or a hold flag changed publishes a new snapshot as it is
// released, so the next request sees the change; `snapshot()` never waits for the lock. The
// record files are written by this module's change functions after the lock is released, in
// order (record_change.hpp, operations.hpp).
// Lock order: the engine slot, then the network configuration lock, then the main lock, then
// the session store.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvel/base/async/notifier.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/server/capability_knowledge/knowledge_entry.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/core_state/operation.hpp"
#include "korvel/server/security/records.hpp"
#include "korvel/server/storage/ordered_file.hpp"
#include "korvel/server/targets/profile.hpp"
#include "korvel/server/targets/resolution.hpp"

namespace korvel::server::core_state {

// Each field has one writer, named beside it; everyone else reads under the main lock (or
// through the snapshot). The application state's start-up (state/app_state.hpp) fills the
// record before it is shared.
struct CoreState {
  // Written by `change_settings` (settings_change.hpp).
  core::Settings settings;
  // Written by `change_security` (security_change.hpp).
  security::Security security;
  // In stored order. Written by component_storage (installed_components.hpp: register,
  // forget, refresh).
  std::vector<catalog::Offer> installed;
  // Both catalog fields are written by wevra's catalog fetch (wevra/catalog_fetch.hpp).
  std::optional<catalog::Catalog> catalog;
  // `catalog` as catalog_to_value writes it (compact), made once when it is kept: what the
  // catalog route answers, shared by every answer. Replaced together with `catalog`.
  std::shared_ptr<const std::string> catalog_text;
  // Written by `change_profiles` (profile_change.hpp).
  targets::Profiles profiles;
  // Verified capability knowledge by installed model offer id. Written by knowledge_refresh
  // (its start-up restore and its refresh task).
  capability_knowledge::KnowledgeMap knowledge;
  // Written by this module's registry functions alone (operations.hpp).
  Operations operations;
  // Set while an update is prepared and applied and while a calibration runs: no job is
  // admitted or picked. Written only by a `Hold` (holds.hpp).
  bool maintenance = false;
  // Set while component storage is moved or recovered. Written only by a `Hold`.
  bool storage_busy = false;
};

// The installed components and their configuration as target resolution reads them; valid
// while the caller holds the main lock.
inline targets::Inventory inventory(const CoreState& records) {
  return {records.installed, records.profiles, records.knowledge};
}

// What the front reads on every request without the main lock: immutable once published.
struct Snapshot {
  core::Settings settings;
  security::Security security;
  bool maintenance = false;
  bool storage_busy = false;
};

class CoreLock {
 public:
  // The main lock, held, with the records it guards; publishes on release what changed.
  class Writing {
   public:
    explicit Writing(CoreLock& owner) : owner_(&owner), lock_(owner.mutex_) {}
    Writing(Writing&&) = default;
    ~Writing();
    CoreState& operator*() const { return owner_->records_; }
    CoreState* operator->() const { return &owner_->records_; }

   private:
    CoreLock* owner_;
    std::unique_lock<std::mutex> lock_;
  };
  // The main lock, held, for reading only.
  class Reading {
   public:
    explicit Reading(CoreLock& owner) : owner_(&owner), lock_(owner.mutex_) {}
    const CoreState& operator*() const { return owner_->records_; }
    const CoreState* operator->() const { return &owner_->records_; }

   private:
    CoreLock* owner_;
    std::unique_lock<std::mutex> lock_;
  };

  CoreLock(std::filesystem::path data_directory, const base::Clock& clock, CoreState initial);
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;

  Writing lock() { return Writing(*this); }
  Reading read() { return Reading(*this); }

  // The settings, security and hold flags as of the last change; never null.
  std::shared_ptr<const Snapshot> snapshot() const { return snapshot_.load(); }

  const std::filesystem::path& data_directory() const { return data_directory_; }
  // The clock the records' times come from.
  const base::Clock& clock() const { return clock_; }

  // Told whenever an installed component is added.
  base::Notifier& installed_signal() { return installed_signal_; }

  // Held by a record change from its check to its swap, so that changes of the records, whose
  // files are written outside the main lock, still follow one another. Taken before the main
  // lock, on a thread that may block.
  std::mutex& change_order() { return change_order_; }

  // `operations.json`, written in the order its contents were taken; for the registry's own
  // functions (operations.hpp).
  storage::OrderedFile& operations_file() { return operations_file_; }
  // A pause before each write of the registry, for tests of a slow disk; only test builds
  // honour it.
  void set_operations_write_delay(std::chrono::milliseconds delay) {
    operations_write_delay_ = delay;
  }
  std::chrono::milliseconds operations_write_delay() const { return operations_write_delay_; }

 private:
  void publish_if_changed();

  const std::filesystem::path data_directory_;
  const base::Clock& clock_;
  std::mutex mutex_;
  CoreState records_;
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
  base::Notifier installed_signal_;
  std::mutex change_order_;
  storage::OrderedFile operations_file_;
  std::atomic<std::chrono::milliseconds> operations_write_delay_{std::chrono::milliseconds(0)};
};

}  // namespace korvel::server::core_state
