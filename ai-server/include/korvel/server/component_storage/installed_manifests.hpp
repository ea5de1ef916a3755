// The installed components found at start-up: the `offer.json` manifest of every component
// folder, under its storage location or under the storage root's "engines" and "models".
//
// Run once on the start-up thread before any task exists; takes the record's layout lock
// only to copy the layout. Blocks the calling thread.
#pragma once

#include <vector>

#include "korvel/base/error.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/component_storage/storage_record.hpp"

namespace korvel::server::component_storage {

// The installed offers, engines before models, each group in byte order of the ids. A folder
// without a manifest, a vanished folder, a non-folder or a symbolic link is skipped; a bad
// entry name ("INVALID_COMPONENT_LOCATION" 400), a bad manifest ("INSTALLED_MANIFEST_CORRUPT"
// 503), a refused offer (its code, 400) or an io failure ends the load.
base::Result<std::vector<catalog::Offer>> load_installed_manifests(const StorageRecord& record);

}  // namespace korvel::server::component_storage
