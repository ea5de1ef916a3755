/*
 * Builds the server's shared state from the data directory and cuts from it the sets of parts that
 * request handling, updates and HTTPS work with. Loading fills a local record set step by step,
 * and the first failing step ends the build with its error, so an AppState exists only once each
 * required record has been read. The finished records then move into one SharedParts object, which
 * the part sets draw on.
 */
#include "korvel/server/state/app_state.hpp"

#include <cstdlib>
#include <future>

#include "korvel/base/text_case.hpp"
#include "korvel/platform/network_interfaces.hpp"
#include "korvel/server/component_storage/installed_manifests.hpp"
#include "korvel/server/component_storage/work_folders.hpp"
#include "korvel/server/core_state/holds.hpp"
#include "korvel/server/core_state/operations.hpp"
#include "korvel/server/core_state/settings_file.hpp"
#include "korvel/server/files/loading.hpp"
#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/server/security/security_file.hpp"
#include "korvel/server/targets/profiles_file.hpp"
#include "korvel/server/updates/pending_file.hpp"

namespace korvel::server::state {
namespace {

// The names a request's Host may carry without being configured: this machine's.
std::set<std::string> allowed_host_names() {
  std::set<std::string> names{"localhost", "127.0.0.1", "::1"};
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr) continue;
    // A name that cannot be lower-cased is left out, and the set drops one that repeats another
    // entry.
    if (auto lower = base::to_lower_unicode(value)) names.insert(std::move(*lower));
  }
  // If the interfaces cannot be listed, the start goes on with the names gathered so far.
  if (auto interfaces = platform::list_network_interfaces()) {
    for (const auto& entry : *interfaces)
      names.insert(entry.address.ip.to_string());
  }
  return names;
}

}  // namespace

http::Front AppState::front() const {
  // Each call builds a new set around the same shared parts; parts_ itself goes in with the
  // members taken from it.
  SharedParts& p = *parts_;
  return std::make_shared<const http::FrontParts>(
      http::FrontParts{parts_, p.records, p.sessions, p.tls_state, p.https.challenges,
                       p.allowed_hosts, p.updates.drain_gate, p.updates.pending, p.clock});
}

std::shared_ptr<updates::UpdateParts> AppState::update_parts() const {
  SharedParts& p = *parts_;
  return std::make_shared<updates::UpdateParts>(updates::UpdateParts{
      parts_, data_directory(), p.updates.lock, p.storage->component_lock(), p.updates.drain_gate,
      p.updates.pending, p.updates.maintenance_hold, p.records, p.jobs, p.engines,
      p.updates.release_cache, p.catalog_source.service(), p.shutdown, p.clock});
}

https::HttpsParts AppState::https_parts() const {
  SharedParts& p = *parts_;
  return https::HttpsParts{parts_,    data_directory(),     p.https,           p.tls_state,
                           p.records, p.updates.drain_gate, p.outbound_client, p.shutdown,
                           p.clock};
}

base::Result<AppState> build_app_state(std::shared_ptr<component_storage::StorageRecord> storage,
                                       const base::Clock& clock) {
  const auto& folder = storage->data_directory();
  // Loading the system's trust store and reading a full job table take tens of milliseconds
  // each: they go on beside the other records, which neither reads.
  auto client_made = std::async(
      std::launch::async, [] { return base::http::Client::create(base::http::ClientOptions{}); });
  // The job borrows folder and clock by reference. That holds even when a later step returns
  // early, because the future of std::async waits for its job when destroyed.
  auto jobs_read = std::async(
      std::launch::async, [&folder, &clock]() -> base::Result<std::pair<jobs::JobTable, bool>> {
        auto loaded = KORVEL_TRY(jobs::load_job_table_for_start(folder, clock));
        return std::pair{std::move(loaded.jobs), loaded.changed};
      });
  // This record set is still local to the build, so the steps below fill it without a lock.
  core_state::CoreState records;
  records.settings = KORVEL_TRY(core_state::load_settings_or_default(folder));
  records.security = KORVEL_TRY(security::load_security_or_default(folder));
  records.profiles = KORVEL_TRY(targets::load_profiles(folder));
  // Staging folders of a killed installation and trees of a killed removal go first.
  component_storage::delete_leftover_work_folders(*storage);
  records.installed = KORVEL_TRY(component_storage::load_installed_manifests(*storage));
  // Needs both the settings and the installed manifests, so it must come after the two loads.
  KORVEL_TRY(core_state::adopt_only_model_as_default(folder, records.settings, records.installed));
  auto [table, jobs_changed] = KORVEL_TRY(jobs_read.get());
  // The table is written back only when loading altered it; a failed write ends the start.
  if (jobs_changed) KORVEL_TRY(jobs::write_jobs(folder, table));

  std::set<std::string> hosts = allowed_host_names();

  records.operations = KORVEL_TRY(core_state::load_operations(folder));

  auto client = client_made.get();
  if (!client) return base::fail("STORAGE_UNAVAILABLE", 500);

  auto pending = KORVEL_TRY(updates::read_pending_update(folder));
  auto file_store = KORVEL_TRY(files::load_file_store(folder, clock));

  // This moves storage, records, table, hosts and client away, so from here on they must be
  // reached through parts. That is why the maintenance hold below is taken on parts->records and
  // not on the local records.
  auto parts =
      std::make_shared<SharedParts>(std::move(storage), std::move(records), std::move(table), clock,
                                    std::move(hosts), pending.has_value(), std::move(*client));
  // An update that was in maintenance when the server stopped is in it again.
  if (pending && pending->maintenance)
    parts->updates.maintenance_hold = core_state::hold_maintenance(parts->records);
  parts->files = std::move(file_store);
  *parts->telemetry.lock() = telemetry::load_resource_history(folder, base::unix_now(clock));
  // The file store and the resource history are already in place here, before a caller gets to see
  // the state.
  return AppState(std::move(parts));
}

}  // namespace korvel::server::state
