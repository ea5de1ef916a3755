/*
 * Ties each TLS record to its file in the data directory and to its parser, and leaves the reading
 * and writing to the storage helpers. Nothing here takes a lock: the order of reads and writes is
 * up to the caller, as TlsRecord does with file_order_.
 */
#include "korvel/server/tls/record_files.hpp"

#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::tls {

base::Result<std::optional<TlsState>> read_tls_state(const std::filesystem::path& data_directory) {
  return storage::read_record_file(data_directory, tls_state_file, &parse_tls_state_json);
}

// Uses the nullable reader because write_dns_pending accepts none as a record, so the file may
// exist and still hold nothing pending.
base::Result<std::optional<Record>> read_dns_pending(const std::filesystem::path& data_directory) {
  return storage::read_nullable_record_file(data_directory, dns_pending_file,
                                            &parse_dns_pending_json);
}

base::Result<std::optional<AcmeAccount>> read_acme_account(
    const std::filesystem::path& data_directory) {
  return storage::read_record_file<AcmeAccount>(data_directory, acme_account_file);
}

base::Result<void> write_tls_state(const std::filesystem::path& data_directory,
                                   const TlsState& state) {
  return storage::write_record_file(data_directory, tls_state_file, state);
}

base::Result<void> write_dns_pending(const std::filesystem::path& data_directory,
                                     const std::optional<Record>& record) {
  return storage::write_record_file(data_directory, dns_pending_file, record);
}

base::Result<void> write_acme_account(const std::filesystem::path& data_directory,
                                      const AcmeAccount& account) {
  return storage::write_record_file(data_directory, acme_account_file, account);
}

}  // namespace korvel::server::tls
