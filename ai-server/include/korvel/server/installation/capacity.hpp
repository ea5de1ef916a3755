// Whether the disks can hold an installation: for each place the installation writes (each
// component's folder, the download cache, the folder of a reused engine) the file system that
// holds it, what the installation needs there at its peak, and the space the server's account
// may use on it. The budget assumes the copy fallback and that every unfinished download
// starts again from zero; a complete cache file counts as downloaded only once its SHA-256
// matched. Nothing is reserved or written.
//
// Free functions without state. They block, reading file metadata, file-system statistics,
// the mount table and whole cache files (possibly many gigabytes): run them on the blocking
// pool, never on a runtime thread. Several assessments may run at once; they do not
// coordinate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "korvel/base/clock.hpp"
#include "korvel/platform/io_error.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/component_storage/installation.hpp"
#include "korvel/server/component_storage/storage_record.hpp"

namespace korvel::server::installation {

// The volumes met so far, under a grouping key that is never shown: "dev:" and the decimal
// device number, or "unknown-" and the number of volumes already in the map. Text order of
// the keys is the order of the answer.
using CapacityVolumes = std::map<std::string, component_storage::CapacityVolume>;

// The assessment for installing `offers` in their order, and for reusing `reused_engine`
// (none: nullptr). Never fails: whatever cannot be measured is unknown (null) and makes the
// volumes concerned, and the whole, "unknown" with "STORAGE_MEASUREMENT_UNAVAILABLE".
// `measured_at` comes from `clock`.
component_storage::InstallationCapacity plan_installation_space(
    const component_storage::StorageRecord& record, std::span<const catalog::Offer> offers,
    const catalog::Offer* reused_engine, const base::Clock& clock);

// Adds one place to the assessment: finds its volume (inserting it when new), adds the byte
// counts, and folds `peak` (none: unknown) into the volume's peak and status.
void add_capacity_location(CapacityVolumes& volumes, const std::filesystem::path& path,
                           component_storage::CapacityRole role, std::uint64_t installed_bytes,
                           std::uint64_t temporary_bytes, std::uint64_t reserve_bytes,
                           std::optional<std::uint64_t> peak);

// The canonical form of `path` when it is an existing folder, else of its nearest ancestor
// that is one (links followed). A missing entry, or one that is not a folder, moves on to the
// parent; any other error is returned, and so is ENOENT once no parent is left.
platform::IoResult<std::filesystem::path> nearest_existing_directory(
    const std::filesystem::path& path);

}  // namespace korvel::server::installation
