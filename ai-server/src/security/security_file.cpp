/*
 * Stores the security record in the data directory and loads it at need, creating a first one when
 * none is stored.
 */
#include "korvel/server/security/security_file.hpp"

#include "korvel/server/security/tokens.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::security {

base::Result<void> write_security(const std::filesystem::path& data_directory,
                                  const Security& security) {
  return storage::write_record_bytes(data_directory, security_file, serialize_security(security));
}

base::Result<Security> load_security_or_default(const std::filesystem::path& data_directory) {
  // A read error returns here and does not count as absent; otherwise a new secret would overwrite
  // the existing record.
  auto stored = KORVEL_TRY(
      storage::read_record_file<Security>(data_directory, security_file, &parse_security_json));
  Security record;
  if (stored) {
    record = std::move(*stored);
  } else {
    record.revision = 1;
    record.secret = random_token();
  }
  // Written back in both cases, so a new secret is on disk before anyone uses it.
  KORVEL_TRY(write_security(data_directory, record));
  return record;
}

}  // namespace korvel::server::security
