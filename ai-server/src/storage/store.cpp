/*
 * Gives each stored document a typed reader or writer on top of the shared record-file helpers.
 * Readers pair a document with its parser and report an absent record as an empty optional, apart
 * from read errors. Writers turn the value into text and hand it over as the whole document. Names
 * passed by callers are relative to the folder; the layout, journal and job list use fixed names.
 */
#include "korvel/server/storage/store.hpp"

#include <utility>

namespace korvel::server::storage {
namespace {

// Readers of documents that are "null or one record": none for a missing file or for null.
template <class T>
base::Result<std::optional<T>> read_nullable(const Folder& folder, std::string_view name,
                                             RecordParser<std::optional<T>> parse) {
  // The outer optional is empty when there is no file, the inner one when the document is null.
  // Both become one empty result, so callers cannot tell them apart; a read or parse failure has
  // already returned here as an error.
  std::optional<std::optional<T>> read = KORVEL_TRY(read_record_file(folder, name, parse));
  if (!read) return std::optional<T>();
  return std::move(*read);
}

}  // namespace

// An empty result means that no record is stored yet, which callers must keep apart from an error:
// writing defaults after an error could replace a record that still exists.
base::Result<std::optional<state::Operations>> load_operations(const Folder& folder,
                                                               std::string_view name) {
  return read_record_file(folder, name, &state::parse_operations_json);
}

// None means nothing is pending, whether the file is absent or holds null.
base::Result<std::optional<updates::Pending>> store_read_pending_update(const Folder& folder,
                                                                        std::string_view name) {
  return read_nullable(folder, name, &updates::parse_pending_update_json);
}

base::Result<std::optional<tls::TlsState>> read_json_tls_state(const Folder& folder,
                                                               std::string_view name) {
  return read_record_file(folder, name, &tls::parse_tls_state_json);
}

// Goes through read_nullable like the pending update, so a cleared record and one that was never
// written look the same.
base::Result<std::optional<tls::Record>> store_read_dns_pending(const Folder& folder,
                                                                std::string_view name) {
  return read_nullable(folder, name, &tls::parse_dns_pending_json);
}

// Passes no parser, unlike the other readers, so the record type alone selects how the text is
// read.
base::Result<std::optional<tls::AcmeAccount>> store_read_acme_account(const Folder& folder,
                                                                      std::string_view name) {
  return read_record_file<tls::AcmeAccount>(folder, name);
}

base::Result<void> store_write_settings(const Folder& folder, std::string_view name,
                                        const core::Settings& settings) {
  return write_record_file(folder, name, settings);
}

// The security module supplies its own text here. If write_record_bytes receives a failed text, it
// returns STORAGE_UNAVAILABLE before it touches the file.
base::Result<void> store_write_security(const Folder& folder, std::string_view name,
                                        const security::Security& security) {
  return write_record_bytes(folder, name, security::serialize_security(security));
}

base::Result<void> store_write_profiles(const Folder& folder, std::string_view name,
                                        const engine::Profiles& profiles) {
  return write_record_file(folder, name, profiles);
}

base::Result<void> store_write_operations(const Folder& folder, std::string_view name,
                                          const state::Operations& operations) {
  return write_record_file(folder, name, operations);
}

// An empty optional is still written as a document; clearing the pending update does not delete
// the file.
base::Result<void> store_write_pending_update(const Folder& folder, std::string_view name,
                                              const std::optional<updates::Pending>& pending) {
  return write_record_bytes(folder, name, updates::serialize_pending_update(pending));
}

base::Result<void> store_write_tls_state(const Folder& folder, std::string_view name,
                                         const tls::TlsState& state) {
  return write_record_file(folder, name, state);
}

// Takes the optional itself, so clearing the record is also a write and not a removal.
base::Result<void> store_write_dns_pending(const Folder& folder, std::string_view name,
                                           const std::optional<tls::Record>& record) {
  return write_record_file(folder, name, record);
}

base::Result<void> store_write_acme_account(const Folder& folder, std::string_view name,
                                            const tls::AcmeAccount& account) {
  return write_record_file(folder, name, account);
}

base::Result<void> store_write_plan_document(const Folder& folder, std::string_view name,
                                             const network::PlanDocument& plan) {
  return write_record_file(folder, name, plan);
}

// The cache text comes from its own module's pretty printer, so a change of format belongs there
// and not here.
base::Result<void> write_json_capability_cache(const Folder& folder, std::string_view name,
                                               const capability_knowledge::Cache& cache) {
  return write_record_bytes(folder, name,
                            capability_knowledge::capability_cache_to_pretty_json(cache));
}

// The file name is fixed, so the folder alone decides which layout is replaced.
base::Result<void> store_write_storage_layout(const Folder& folder,
                                              const component_storage::Layout& layout) {
  return write_record_bytes(folder, storage_layout_file,
                            component_storage::layout_to_pretty_json(layout));
}

base::Result<void> store_write_migration_journal(const Folder& folder,
                                                 const component_storage::Journal& journal) {
  return write_record_bytes(folder, migration_journal_file,
                            component_storage::journal_to_pretty_json(journal));
}

// The vector is the complete list to store. Pass the jobs that should be kept along with the new
// ones, since this call does not read the earlier list.
base::Result<void> store_write_jobs(const Folder& folder, const std::vector<jobs::Metadata>& jobs) {
  return write_record_file(folder, jobs_file, jobs);
}

}  // namespace korvel::server::storage
