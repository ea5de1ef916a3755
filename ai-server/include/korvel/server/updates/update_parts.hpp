// What the update coordination works on: handles on the parts of the application state it
// reads and changes, and on those it owns (`UpdateState`). An `UpdateParts` is made
// by the application state for each route call or task and keeps the whole state alive
// through `owner`; its members are shared with every other user of the state and have their
// own guards (state/app_state.hpp). Lock order for an update pass: `update_lock`,
// `component_lock` (the storage record's), `drain_gate` (write), then the main lock for
// short sections; the engine slot only with the first two held; the main lock never across an
// updater call or any other wait.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "korvel/base/async/async_mutex.hpp"
#include "korvel/base/async/async_rwlock.hpp"
#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/core_state/holds.hpp"
#include "korvel/server/engine/engines.hpp"
#include "korvel/server/jobs/queue.hpp"
#include "korvel/server/wevra/service.hpp"

namespace korvel::server::updates {

// The last successful release answer and when it was stored (monotonic); one check at a
// time holds `mutex` for its whole run, network requests included.
struct ReleaseCache {
  base::AsyncMutex mutex;
  // Under `mutex`.
  std::optional<base::json::JsonValue> answer;
  std::chrono::steady_clock::time_point stored_at{};
};

// What the update coordination owns in the application state: its lock, the flag of a
// pending-update record, the drain gate and the maintenance of a running update, and the
// release cache. Lives as long as the state; every member has its own guard.
struct UpdateState {
  explicit UpdateState(bool pending_record) : pending(pending_record) {}

  // Tried by update requests, held by every pass of the apply task.
  base::AsyncMutex lock;
  // A pending-update record exists; written by the update coordination alone, read by the
  // front and the storage routes without a lock.
  std::atomic<bool> pending;
  // Held shared by the front around gated handlers, by TLS changes and rounds; written
  // around the switch into maintenance and by storage changes.
  base::AsyncRwLock drain_gate;
  // The maintenance an update entered (its record says so); under `lock`.
  core_state::Hold maintenance_hold;
  ReleaseCache release_cache;
};

struct UpdateParts {
  std::shared_ptr<const void> owner;
  const std::filesystem::path& data_directory;
  // Tried by update requests, held by every pass of the apply task.
  base::AsyncMutex& update_lock;
  // The component lock: held for their whole run by installations, component-storage changes
  // and update passes.
  base::AsyncMutex& component_lock;
  // Held shared by the front around gated handlers; written around the switch into
  // maintenance.
  base::AsyncRwLock& drain_gate;
  // A pending-update record exists (read by the front without a lock).
  std::atomic<bool>& update_pending;
  // The maintenance of an update that entered it (its record says so), from the switch into
  // maintenance, or the start-up, to the update's end; under `update_lock`.
  core_state::Hold& maintenance_hold;
  core_state::CoreLock& records;
  jobs::JobQueue& jobs;
  engine::Engines& engines;
  ReleaseCache& release_cache;
  // The maker's service (its base address) and the shared outbound client.
  const wevra::Service& service;
  base::CancellationSource& shutdown;
  const base::Clock& clock;
};

}  // namespace korvel::server::updates
