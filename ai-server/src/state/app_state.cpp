#include "korvel/server/state/app_state.hpp"

#include <cstdlib>

#include "korvel/base/text_case.hpp"
#include "korvel/platform/network_interfaces.hpp"
#include "korvel/server/state/loaders.hpp"
#include "korvel/server/storage/installed_manifests.hpp"
#include "korvel/server/storage/store.hpp"

namespace korvel::server::state {
namespace {

// When no default model is named and exactly one installed offer is a model, that model
// becomes the default (and the settings are written).
base::Result<void> choose_default_model(const storage::StorageRecord& storage,
                                        core::Settings& settings,
                                        const std::vector<catalog::Offer>& installed) {
  if (settings.default_model) return {};
  const catalog::Offer* model = nullptr;
  for (const auto& offer : installed) {
    if (offer.kind != "model") continue;
    if (model != nullptr) return {};
    model = &offer;
  }
  if (model == nullptr) return {};
  core::Settings changed = settings;
  changed.default_model = model->id;
  changed.revision += 1;
  KORVEL_TRY(
      storage::store_write_settings(storage.data_directory(), storage::settings_file, changed));
  settings = std::move(changed);
  return {};
}

std::set<std::string> allowed_host_names() {
  std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr) continue;
    if (auto lower = base::to_lower_unicode(value)) names.push_back(std::move(*lower));
  }
  if (auto interfaces = platform::list_network_interfaces()) {
    for (const auto& entry : *interfaces)
      names.push_back(entry.address.ip.to_string());
  }
  return collect_host_set(names);
}

}  // namespace

std::set<std::string> collect_host_set(const std::vector<std::string>& names) {
  return {names.begin(), names.end()};
}

base::Result<AppState> build_app_state(std::shared_ptr<storage::StorageRecord> storage, bool flag,
                                       const base::Clock& clock) {
  const auto& folder = storage->data_directory();
  StateRecords records;
  records.settings = KORVEL_TRY(load_settings_or_default(*storage));
  records.security = KORVEL_TRY(load_security_or_default(*storage));
  records.profiles = KORVEL_TRY(load_profiles(*storage));
  records.installed = KORVEL_TRY(storage::load_installed_manifests(*storage));
  KORVEL_TRY(choose_default_model(*storage, records.settings, records.installed));
  records.jobs = KORVEL_TRY(load_jobs(*storage, clock));
  KORVEL_TRY(storage::store_write_jobs(folder, records.jobs));

  std::set<std::string> hosts = allowed_host_names();

  auto operations = KORVEL_TRY(storage::load_operations(folder, storage::operations_file));
  if (operations) {
    for (auto& [id, operation] : *operations) {
      records.operations.emplace(id, fail_interrupted_operations(std::move(operation)));
    }
  }

  auto client = base::http::Client::create(base::http::ClientOptions{});
  if (!client) return base::fail("STORAGE_UNAVAILABLE", 500);

  auto pending =
      KORVEL_TRY(storage::store_read_pending_update(folder, storage::pending_update_file));
  records.maintenance = pending && pending->maintenance;

  auto parts = std::make_shared<SharedParts>(std::move(storage), std::move(records), clock,
                                             std::move(hosts), pending.has_value());
  parts->outbound_client = std::move(*client);
  return AppState(std::move(parts), flag);
}

}  // namespace korvel::server::state
