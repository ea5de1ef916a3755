#include "korvel/server/state/app_state.hpp"

namespace korvel::server::state {

SharedParts::SharedParts(std::shared_ptr<component_storage::StorageRecord> storage_record,
                         core_state::CoreState initial, const base::Clock& clock_ref,
                         std::set<std::string> hosts, bool pending)
    : clock(clock_ref),
      storage(std::move(storage_record)),
      records(storage->data_directory(), clock_ref, std::move(initial)),
      diagnostics(storage->data_directory(), clock_ref,
                  [this] { return records.snapshot()->settings.diagnostic_logs; }),
      tls_state(storage->data_directory()),
      allowed_hosts(std::move(hosts)),
      update_pending(pending),
      reasoning_key(responses::new_reasoning_key()),
      files(std::make_shared<files::FileStore>(storage->data_directory() / "user-files",
                                               files::FileMaps{}, clock_ref)) {}

}  // namespace korvel::server::state
