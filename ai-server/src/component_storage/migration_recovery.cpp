#include "korvel/server/component_storage/migration_recovery.hpp"

#include "korvel/server/component_storage/records_file.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::component_storage {

base::Result<std::optional<MigrationRecovery>> recover_component_migration(
    const StorageRecord& record) {
  auto journal =
      KORVEL_TRY(storage::read_record_bytes(record.data_directory(), migration_journal_file));
  if (!journal) return std::optional<MigrationRecovery>();
  // Finishing or undoing a relocation deletes copies; until that is done by the rules of the
  // journal, a journal is left in place for the administrator.
  return base::fail("COMPONENT_MIGRATION_RECOVERY_REQUIRED", 503);
}

}  // namespace korvel::server::component_storage
