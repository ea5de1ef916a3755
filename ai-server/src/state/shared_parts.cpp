/*
 * Builds the server's shared parts and ties them together. Members are initialised in the order
 * the class declares them, not the order of this list, so storage, records, diagnostics, the
 * outbound client, shutdown and files must be declared ahead of the parts that read them.
 */
#include "korvel/server/state/app_state.hpp"

#include "korvel/server/responses/adapters.hpp"

namespace korvel::server::state {
namespace {

// Gives null when the client cannot be created, so the parts that receive the outbound client may
// receive null.
std::shared_ptr<base::http::Client> make_client() {
  auto client = base::http::Client::create(base::http::ClientOptions{});
  return client ? std::move(*client) : nullptr;
}

}  // namespace

// The storage record must not be null, since it is dereferenced at once. The diagnostics callback
// captures this object's address, which must therefore stay the same. Jobs and responses need each
// other, so the adapters are set after both exist.
SharedParts::SharedParts(std::shared_ptr<component_storage::StorageRecord> storage_record,
                         core_state::CoreState initial, jobs::JobTable restored,
                         const base::Clock& clock_ref, std::set<std::string> hosts, bool pending,
                         std::shared_ptr<base::http::Client> client)
    : clock(clock_ref),
      storage(std::move(storage_record)),
      records(storage->data_directory(), clock_ref, std::move(initial)),
      diagnostics(storage->data_directory(), clock_ref,
                  [this] { return records.snapshot()->settings.diagnostic_logs; }),
      tls_state(storage->data_directory()),
      allowed_hosts(std::move(hosts)),
      outbound_client(client ? std::move(client) : make_client()),
      updates(pending),
      catalog_source(wevra::service_from_environment(outbound_client)),
      reasoning_key(responses::new_reasoning_key()),
      files(std::make_shared<files::FileStore>(storage->data_directory() / "user-files",
                                               files::FileMaps{}, clock_ref)),
      engines(clock_ref, outbound_client, diagnostics, storage, telemetry, shutdown.token()),
      jobs(records, shutdown, std::move(restored)),
      responses(records, jobs, reasoning_key, clock_ref, files) {
  jobs.set_adapters(responses::interface_adapters(responses));
  // Nothing to wait for until run_server starts the restore.
  knowledge_restored.cancel();
}

}  // namespace korvel::server::state
