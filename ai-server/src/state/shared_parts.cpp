#include "korvel/server/state/app_state.hpp"

namespace korvel::server::state {

SharedParts::SharedParts(std::shared_ptr<component_storage::StorageRecord> storage_record,
                         StateRecords initial, const base::Clock& clock_ref,
                         std::set<std::string> hosts, bool pending)
    : clock(clock_ref),
      storage(std::move(storage_record)),
      records(std::move(initial)),
      diagnostics(storage->data_directory(), clock_ref,
                  [this] { return records.lock()->settings.diagnostic_logs; }),
      tls_state(storage->data_directory()),
      allowed_hosts(std::move(hosts)),
      update_pending(pending),
      files(std::make_shared<files::FileStore>(storage->data_directory() / "user-files",
                                               files::FileMaps{}, clock_ref)) {}

}  // namespace korvel::server::state
