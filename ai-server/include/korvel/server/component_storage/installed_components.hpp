// The installed components in the main records (`core_state::CoreState::installed`): this
// module is the one writer of the list, as of every component's manifest
// (component_manifest.hpp); installing, removing and the catalog refresh change them only
// through these functions.
//
// The register and the refresh block on the disk (the register also writes the settings when
// it adopts a default model): call them from the blocking pool or at start-up, never while
// holding the main lock. Any thread.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "korvel/base/error.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/server/core_state/core_state.hpp"

namespace korvel::server::component_storage {

// Appends the offer to the installed components and signals `installed_signal`; the first
// installed model becomes the default model (settings.json written). On a write failure the
// settings stay as they were, the offer stays installed and the storage error is answered.
base::Result<void> register_installed_component(core_state::CoreLock& main, catalog::Offer offer);

// Drops every installed offer of this id from memory (its folder is the caller's).
void forget_installed_component(core_state::CoreLock& main, std::string_view id);

// The offer an installed one becomes, given every installed offer; none when it stays.
using OfferRefresh = std::function<std::optional<catalog::Offer>(
    const catalog::Offer& installed, const std::vector<catalog::Offer>& all)>;

// Rewrites the manifest of every installed offer that `refresh` changes, each file written
// before the offer changes in memory, one after another under the records' change order;
// nothing while component storage is busy. The first write failure is answered
// (STORAGE_SPACE_EXHAUSTED 507, else STORAGE_UNAVAILABLE 500); offers written before it keep
// their new files.
base::Result<void> refresh_installed_components(core_state::CoreLock& main,
                                                const StorageRecord& storage,
                                                const OfferRefresh& refresh);

}  // namespace korvel::server::component_storage
