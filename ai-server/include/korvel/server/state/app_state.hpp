// The server's shared application state.
//
// `AppState` is a cheap handle: one reference-counted pointer to the shared parts, so every
// handler, listener and task holds its own copy and all copies see the same parts. Each part
// belongs to the module that changes it and has its own guard:
// - `records`: the main lock over the core record, with its snapshot for the front
//   (core_state/core_state.hpp); held only for short in-memory work, never across a
//   suspension point or a disk sync, never taken twice by one holder;
// - `jobs`: the job table beside the core record under the same lock, and its one writer of
//   `jobs.json` (jobs/queue.hpp);
// - `updates`: the update coordination's lock, drain gate, pending flag, maintenance and
//   release cache (updates/update_parts.hpp);
// - the counting `password_permits`, the wake-up signals and the shutdown token are the
//   ai-base async primitives and may be used from any thread;
// - `sessions`: administrator sessions and login attempts, behind the store's own mutex;
// - `telemetry`: a plain mutex, held only while copying or folding in memory;
// - `engines`: the engine slot behind its awaitable lock, held for whole engine exchanges,
//   and what the engine code publishes (engine/engines.hpp);
// - `storage`: the data directory, the component-storage layout and the component lock
//   (component_storage/storage_record.hpp);
// - `tls_state`: the stored HTTPS state, its one writer and the TLS lock (tls/tls_record.hpp);
// - `https`: the HTTPS listener set, the running issuance's HTTP-01 answers and the serving
//   flag (https/https_parts.hpp);
// - `files`: the user file store, behind its own lock (files/store.hpp);
// - `responses`: the Responses API's parts, its open transports behind a registry lock taken
//   before the main lock, never after (responses/context.hpp);
// - `catalog_source`: the catalog service and its fetches, behind their own locks;
// - `allowed_hosts`, `clock`, `diagnostics` and `reasoning_key` never change after start-up.
// Lock order: the component lock, then the drain gate, then the engine slot, then the network
// configuration lock, then the main lock, then the session store; the transports registry
// before the main lock.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korvel/base/async/async_mutex.hpp"
#include "korvel/base/async/async_rwlock.hpp"
#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/async/notifier.hpp"
#include "korvel/base/async/permit.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/guarded.hpp"
#include "korvel/base/http/client.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/platform/hardware/snapshot.hpp"
#include "korvel/server/capability_knowledge/knowledge_entry.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/core_state/holds.hpp"
#include "korvel/server/engine/discovery_cache.hpp"
#include "korvel/server/engine/engine_slot.hpp"
#include "korvel/server/engine/engines.hpp"
#include "korvel/server/engine/generation_sample.hpp"
#include "korvel/server/files/store.hpp"
#include "korvel/server/http/front_parts.hpp"
#include "korvel/server/https/https_parts.hpp"
#include "korvel/server/jobs/queue.hpp"
#include "korvel/server/responses/context.hpp"
#include "korvel/server/responses/reasoning_state.hpp"
#include "korvel/server/security/records.hpp"
#include "korvel/server/security/session_store.hpp"
#include "korvel/server/storage/diagnostics_log.hpp"
#include "korvel/server/targets/profile.hpp"
#include "korvel/server/targets/resolution.hpp"
#include "korvel/server/telemetry/telemetry.hpp"
#include "korvel/server/tls/tls_record.hpp"
#include "korvel/server/updates/update_parts.hpp"
#include "korvel/server/wevra/catalog_fetch.hpp"

namespace korvel::server::state {

// The parts shared by every clone.
struct SharedParts {
  // `client`: the outbound HTTP client; none makes one (no redirects, 10 s to connect).
  SharedParts(std::shared_ptr<component_storage::StorageRecord> storage_record,
              core_state::CoreState initial, jobs::JobTable restored, const base::Clock& clock_ref,
              std::set<std::string> hosts, bool pending,
              std::shared_ptr<base::http::Client> client = nullptr);

  const base::Clock& clock;
  std::shared_ptr<component_storage::StorageRecord> storage;
  core_state::CoreLock records;
  security::SessionStore sessions;
  storage::DiagnosticsLog diagnostics;
  tls::TlsRecord tls_state;

  base::CancellationSource shutdown;
  // Set once the start-up restore of the installed models' capability knowledge has ended
  // (knowledge_refresh/cache_load.hpp); until then requests wait for it (startup/routes.cpp).
  // Set from the start; run_server makes it anew, unset, before it serves and restores.
  base::CancellationSource knowledge_restored;
  const std::set<std::string> allowed_hosts;
  // The shared outbound HTTP client (no redirects, 10 s to connect); none only where it could
  // not be made.
  std::shared_ptr<base::http::Client> outbound_client;
  // What serving HTTPS owns (https_parts.hpp).
  https::HttpsServing https;
  base::Permit password_permits{2};
  // What the update coordination owns (update_parts.hpp).
  updates::UpdateState updates;

  // The maker's catalog service and the one catalog fetch at a time (catalog_fetch.hpp).
  wevra::CatalogSource catalog_source;

  // The resource history, loaded by build_app_state; the sampler, the engine metrics poller
  // and the history route hold its lock only for in-memory work.
  base::Guarded<telemetry::Telemetry> telemetry;
  // The key of sealed reasoning state: made here, held in memory only, never written or logged.
  const responses::ReasoningKey reasoning_key;
  // The user file store: an empty one over `user-files` until build_app_state loads it.
  std::shared_ptr<files::FileStore> files;
  // The engine slot and what the engine code publishes (engines.hpp).
  engine::Engines engines;
  // The job table beside `records`, its writer and the runner's wake-up (queue.hpp).
  jobs::JobQueue jobs;
  // The Responses API's parts, its open transports among them (context.hpp).
  responses::ResponsesApi responses;
  // The machine's hardware sample, taken on the blocking pool. Tests replace it before the
  // state is shared.
  std::function<base::json::JsonValue()> hardware_snapshot = &platform::hardware_snapshot;
};

class AppState {
 public:
  explicit AppState(std::shared_ptr<SharedParts> parts) : parts_(std::move(parts)) {}

  SharedParts& parts() const { return *parts_; }
  SharedParts* operator->() const { return parts_.get(); }

  const std::filesystem::path& data_directory() const { return parts_->storage->data_directory(); }

  // Handles on one part that keep the whole state alive, for work that outlives its caller.
  std::shared_ptr<jobs::JobQueue> job_queue() const { return {parts_, &parts_->jobs}; }
  std::shared_ptr<engine::Engines> engines() const { return {parts_, &parts_->engines}; }
  std::shared_ptr<responses::ResponsesApi> responses() const {
    return {parts_, &parts_->responses};
  }
  std::shared_ptr<files::FileStore> files() const { return {parts_, parts_->files.get()}; }
  std::shared_ptr<tls::ChallengeStore> challenges() const {
    return {parts_, &parts_->https.challenges};
  }
  std::shared_ptr<core_state::CoreLock> core() const { return {parts_, &parts_->records}; }
  // Keeps the whole state alive, for a bundle of references into it.
  std::shared_ptr<const void> owner() const { return parts_; }
  // A handle that does not keep the state alive (for what the state itself holds).
  std::weak_ptr<SharedParts> weak() const { return parts_; }
  // What the update coordination works on (updates/update_parts.hpp).
  std::shared_ptr<updates::UpdateParts> update_parts() const;
  // What serving HTTPS works on (https/https_parts.hpp).
  https::HttpsParts https_parts() const;
  // What the front's layers read (http/front_parts.hpp).
  http::Front front() const;

 private:
  std::shared_ptr<SharedParts> parts_;
};

// Loads the record files of the data directory into a new state, in the start-up order
// (settings, security, profiles, installed components, default model, jobs, allowed hosts,
// operations, pending update, resource history, user files). The first failure is returned;
// files already written stay.
base::Result<AppState> build_app_state(std::shared_ptr<component_storage::StorageRecord> storage,
                                       const base::Clock& clock = base::SystemClock::instance());

}  // namespace korvel::server::state
