// The manifest every installed component folder carries: its `Offer` as `offer.json`. This
// module writes it (installing, the catalog refresh) and reads it (start-up, storage moves).
// Blocks on the disk; any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/server/catalog/records.hpp"

namespace korvel::server::component_storage {

// The manifest's name inside a component folder.
extern const std::string_view component_manifest_file;

// Writes the offer's manifest (two-space indent) into `folder`, atomically. Storage errors.
base::Result<void> write_component_manifest(const std::filesystem::path& folder,
                                            const catalog::Offer& offer);

}  // namespace korvel::server::component_storage
