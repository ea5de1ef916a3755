// Recovery of a relocation of installed components that was interrupted (crash, power loss,
// failed step, cancellation, shutdown), driven by the journal `component-migration.json` in
// the data directory. The move counts as committed when the layout in force names the
// journal's id in `transaction`: then the old copies and cached downloads are deleted,
// otherwise the new copies are. Only files the journal lists are deleted, in a new copy only
// under a marker naming the move; anything else stops the recovery with an error and the
// journal stays, so nothing a user put there is removed. Every step skips what is already
// gone, so a recovery cut short runs again to the same end.
//
// Blocks the calling thread; takes the record's layout lock only for reading. Callers keep
// other storage changes away meanwhile (start-up, or the installation lock and the
// administration gate).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/component_storage/records.hpp"
#include "korvel/server/component_storage/storage_record.hpp"

namespace korvel::server::component_storage {

// What a recovery did when a journal was handled.
struct MigrationRecovery {
  bool recovered = true;
  bool committed = false;

  friend bool operator==(const MigrationRecovery&, const MigrationRecovery&) = default;
};

// {"recovered": true} without a journal, else with `committed` too.
base::json::JsonValue recovery_to_value(const std::optional<MigrationRecovery>& recovery);

// None when there is no journal; the error of a journal that could not be handled
// ("STORAGE_CORRUPT" 503 for one that does not read, the journal checks' codes,
// "INTEGRITY_FAILED", "COMPONENT_UNMANAGED_FILES", "COMPONENT_MIGRATION_OWNERSHIP", io errors).
base::Result<std::optional<MigrationRecovery>> recover_component_migration(
    const StorageRecord& record);

// Deletes one copy of a component: the listed files (checked against the journal first when
// `verify`), then its emptied folders; with an `owner`, only under a marker naming it (a
// folder without marker that holds folders only is removed as it is), the marker last but
// the folder itself.
base::Result<void> remove_component_copy(const std::filesystem::path& folder,
                                         std::span<const File> files,
                                         std::optional<std::string_view> owner, bool verify);

}  // namespace korvel::server::component_storage
