// The record files of the server's data directory, one reader or writer per file, all built
// on the generic pair of record_files.hpp (same missing-file, error and written-form rules).
//
// Each function takes the folder (the data directory) and, except where a file name is fixed
// inside the function, the relative name the caller gives; the constants below are the fixed
// names of the single-file records. Some operations are known by two names in the server;
// the second name is a thin alias of the first.
//
// Free functions without state or locks (see record_files.hpp): callers that keep a record in
// memory hold their own lock around its write. All file work blocks the calling thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "korvel/base/error.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/server/capability_knowledge/cache.hpp"
#include "korvel/server/component_storage/records.hpp"
#include "korvel/server/engine/profile.hpp"
#include "korvel/server/jobs/metadata.hpp"
#include "korvel/server/network/plan_document.hpp"
#include "korvel/server/security/records.hpp"
#include "korvel/server/state/operation.hpp"
#include "korvel/server/storage/record_files.hpp"
#include "korvel/server/tls/acme_account.hpp"
#include "korvel/server/tls/dns_pending.hpp"
#include "korvel/server/tls/state.hpp"
#include "korvel/server/updates/pending.hpp"

namespace korvel::server::storage {

inline constexpr std::string_view settings_file = "settings.json";
inline constexpr std::string_view security_file = "security.json";
inline constexpr std::string_view profiles_file = "profiles.json";
inline constexpr std::string_view operations_file = "operations.json";
inline constexpr std::string_view pending_update_file = "updates/pending.json";
inline constexpr std::string_view tls_state_file = "tls/state.json";
inline constexpr std::string_view dns_pending_file = "tls/dns-pending.json";
inline constexpr std::string_view acme_account_file = "tls/acme-account.json";
// Fixed inside their writers.
inline constexpr std::string_view storage_layout_file = "component-storage.json";
inline constexpr std::string_view migration_journal_file = "component-migration.json";
inline constexpr std::string_view jobs_file = "jobs.json";

using Folder = std::filesystem::path;

// Readers: none when the file does not exist. The pending update and the pending DNS record
// are also none when the file holds the literal null (written when nothing is pending).
base::Result<std::optional<state::Operations>> load_operations(const Folder& folder,
                                                               std::string_view name);
base::Result<std::optional<updates::Pending>> store_read_pending_update(const Folder& folder,
                                                                        std::string_view name);
base::Result<std::optional<tls::TlsState>> read_json_tls_state(const Folder& folder,
                                                               std::string_view name);
base::Result<std::optional<tls::Record>> store_read_dns_pending(const Folder& folder,
                                                                std::string_view name);
base::Result<std::optional<tls::AcmeAccount>> store_read_acme_account(const Folder& folder,
                                                                      std::string_view name);

// Writers of a whole record.
base::Result<void> store_write_settings(const Folder& folder, std::string_view name,
                                        const core::Settings& settings);
base::Result<void> store_write_security(const Folder& folder, std::string_view name,
                                        const security::Security& security);
base::Result<void> store_write_profiles(const Folder& folder, std::string_view name,
                                        const engine::Profiles& profiles);
base::Result<void> store_write_operations(const Folder& folder, std::string_view name,
                                          const state::Operations& operations);
// No pending update is written as null.
base::Result<void> store_write_pending_update(const Folder& folder, std::string_view name,
                                              const std::optional<updates::Pending>& pending);
base::Result<void> store_write_tls_state(const Folder& folder, std::string_view name,
                                         const tls::TlsState& state);
// No pending record is written as null.
base::Result<void> store_write_dns_pending(const Folder& folder, std::string_view name,
                                           const std::optional<tls::Record>& record);
base::Result<void> store_write_acme_account(const Folder& folder, std::string_view name,
                                            const tls::AcmeAccount& account);
// `name` is "firewall-plans/" and the plan's file name.
base::Result<void> store_write_plan_document(const Folder& folder, std::string_view name,
                                             const network::PlanDocument& plan);
// `name` is "capabilities/" and the model offer's id with ".json".
base::Result<void> write_json_capability_cache(const Folder& folder, std::string_view name,
                                               const capability_knowledge::Cache& cache);
// Writers whose file name is fixed (see the constants above).
base::Result<void> store_write_storage_layout(const Folder& folder,
                                              const component_storage::Layout& layout);
base::Result<void> store_write_migration_journal(const Folder& folder,
                                                 const component_storage::Journal& journal);
// The jobs as one array in the given order ("[]" when there are none).
base::Result<void> store_write_jobs(const Folder& folder, const std::vector<jobs::Metadata>& jobs);

// Second names of the same operations.
inline base::Result<std::optional<tls::Record>> read_json_dns_pending(const Folder& folder,
                                                                      std::string_view name) {
  return store_read_dns_pending(folder, name);
}
inline base::Result<std::optional<tls::AcmeAccount>> read_json_acme_account(const Folder& folder,
                                                                            std::string_view name) {
  return store_read_acme_account(folder, name);
}
inline base::Result<void> write_json_settings(const Folder& folder, std::string_view name,
                                              const core::Settings& settings) {
  return store_write_settings(folder, name, settings);
}
inline base::Result<void> write_json_pending_update(
    const Folder& folder, std::string_view name, const std::optional<updates::Pending>& pending) {
  return store_write_pending_update(folder, name, pending);
}
inline base::Result<void> write_json_tls_state(const Folder& folder, std::string_view name,
                                               const tls::TlsState& state) {
  return store_write_tls_state(folder, name, state);
}
inline base::Result<void> write_json_dns_pending(const Folder& folder, std::string_view name,
                                                 const std::optional<tls::Record>& record) {
  return store_write_dns_pending(folder, name, record);
}

}  // namespace korvel::server::storage
