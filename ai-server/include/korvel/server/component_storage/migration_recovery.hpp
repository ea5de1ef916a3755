// Recovery of a relocation of installed components that was interrupted (crash, power loss,
// failed step): driven by the journal `component-migration.json` in the data directory.
//
// So far only the absence of a journal is handled: with a journal present the recovery
// reports "COMPONENT_MIGRATION_RECOVERY_REQUIRED" 503 and leaves every file as it is, so the
// start goes on and nothing is deleted on a guess. Blocks the calling thread; takes the
// record's layout lock only for reading.
#pragma once

#include <optional>

#include "korvel/base/error.hpp"
#include "korvel/server/component_storage/storage_record.hpp"

namespace korvel::server::component_storage {

// What a recovery did when a journal was handled.
struct MigrationRecovery {
  bool recovered = true;
  bool committed = false;

  friend bool operator==(const MigrationRecovery&, const MigrationRecovery&) = default;
};

// None when there is no journal; the error of a journal that could not be handled.
base::Result<std::optional<MigrationRecovery>> recover_component_migration(
    const StorageRecord& record);

}  // namespace korvel::server::component_storage
