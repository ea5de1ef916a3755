// Moving the storage root of installed models and engines. Without moving, the layout gets
// the new root and every installed component is pinned where it is. With moving, each
// component folder is copied into a private staging folder under the new root and verified,
// renamed into its final place, and then `component-storage.json` is replaced as the one
// commit point; the old copies go only after that. The whole move is written to the journal
// `component-migration.json` before anything is copied, so that `recover_component_migration`
// can finish or undo it after a crash.
//
// Also the rules shared with the preview and the folder checks: `resolve_storage_root`,
// `check_location_outside_data_folders`, `measure_component_move`, and the plan with its
// `plan_token`.
//
// Synchronous file work for the blocking pool. The caller holds the installation lock and the
// administration gate exclusively for a move, so nothing else changes the layout or the
// installed components meanwhile; the layout's lock is taken briefly (exclusively only to
// swap the layout, across its file's write).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/component_storage/locations.hpp"
#include "korvel/server/component_storage/records.hpp"
#include "korvel/server/component_storage/relocation.hpp"
#include "korvel/server/component_storage/storage_record.hpp"

namespace korvel::server::component_storage {

// How a move reports and learns that it must stop. `progress` gets the phase ("copying",
// "verifying", "publishing", "switching") and the bytes copied so far; its error (such as
// "OPERATION_CANCELLED" 409) ends the move. `stopping` true ends it with "SERVER_STOPPING"
// 503. Both are called on the move's thread.
struct MigrationControl {
  std::function<base::Result<void>(std::string_view phase, std::uint64_t bytes)> progress;
  std::function<bool()> stopping;
};

// The canonical root that a root text names, refused where `check_location_outside_data_folders`
// refuses it, then prepared (created with its "models", "engines" and "downloads", proven
// writable). On failure nothing it made stays; on success what it made is added to `created`
// when given, for a caller that takes it away again.
base::Result<std::filesystem::path> resolve_storage_root(const StorageRecord& record,
                                                         std::string_view root,
                                                         CreatedFolders* created = nullptr);

// "INVALID_COMPONENT_LOCATION" 400 for a canonical path at or below /proc, /sys, /dev or /run
// (kernel and runtime trees: what is placed there is gone at the next boot), inside the data
// directory's "models", "engines", "downloads", "tls", "updates", "operations",
// "diagnostics" or "firewall-plans", or inside the "models", "engines" or "downloads" of the
// layout's root or of a stored location (whole components: "models2" beside "models"
// passes). What the folder browser may show at all.
base::Result<void> check_location_outside_storage_folders(const StorageRecord& record,
                                                          const std::filesystem::path& candidate);

// The rule for a storage root and for a folder made for one: that of
// `check_location_outside_storage_folders`, and nothing below the data directory (its record
// files and its other folders, whose names a folder must never take). The data directory
// itself passes: it is the default root.
base::Result<void> check_location_outside_data_folders(const StorageRecord& record,
                                                       const std::filesystem::path& candidate);

// One journal entry per installed component that a move to `new_root` copies, with its files
// (declared artifacts and "offer.json", sizes checked, contents not read but "offer.json")
// and its cached downloads.
base::Result<std::vector<Entry>> collect_migration_entries(
    const StorageRecord& record, const std::filesystem::path& new_root,
    std::span<const catalog::Offer> installed);

// {"root", "components", "moving_components", "bytes", "available_bytes", "can_move"}.
base::Result<base::json::JsonValue> measure_component_move(
    const StorageRecord& record, const std::filesystem::path& new_root,
    std::span<const catalog::Offer> installed);

// The measurement with the layout's "revision" and the "plan_token" that binds the plan to
// the layout, the target and the installed records. "INVALID_COMPONENT_LOCATION" 400 for a
// target that is not UTF-8.
base::Result<base::json::JsonValue> plan_component_storage(
    const StorageRecord& record, const std::filesystem::path& new_root,
    std::span<const catalog::Offer> installed);

// Runs a storage change to `new_root` (a root from `resolve_storage_root`) against the
// layout of `expected_revision` ("REVISION_CONFLICT" 409 otherwise). Any earlier journal is
// recovered first (its error refuses the change). A failed move is undone at once; when the
// undo fails too, "COMPONENT_MIGRATION_RECOVERY_REQUIRED" 503 and the journal stays. Once the
// layout file was replaced the change has happened: a later failure only sets
// `cleanup_pending`.
base::Result<StorageResult> start_component_migration(
    StorageRecord& record, const std::filesystem::path& new_root, std::uint64_t expected_revision,
    bool move_existing, std::span<const catalog::Offer> installed, const MigrationControl& control);

// Replaces `component-storage.json` and the layout in memory under the write lock. True when
// the file was replaced but its folder could not be flushed (memory follows the file: it is
// what every reader now sees).
base::Result<bool> commit_storage_layout(StorageRecord& record, const Layout& next);

}  // namespace korvel::server::component_storage
