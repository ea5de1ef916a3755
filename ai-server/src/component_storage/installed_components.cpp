/*
 * Keeps the in-memory list of installed offers current as components are added, forgotten or
 * refreshed. A refresh collects the changed offers under a read lock, then for each one writes the
 * manifest and only afterwards takes the write lock to replace the record.
 */
#include "korvel/server/component_storage/installed_components.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "korvel/server/component_storage/component_manifest.hpp"
#include "korvel/server/core_state/settings_change.hpp"

namespace korvel::server::component_storage {

base::Result<void> register_installed_component(core_state::CoreLock& main, catalog::Offer offer) {
  {
    // The inner scope releases the records before adopt_only_installed_model works on the same
    // CoreLock.
    auto records = main.lock();
    records->installed.push_back(std::move(offer));
    main.installed_signal().notify();
  }
  return core_state::adopt_only_installed_model(main);
}

void forget_installed_component(core_state::CoreLock& main, std::string_view id) {
  auto records = main.lock();
  std::erase_if(records->installed, [&](const catalog::Offer& offer) { return offer.id == id; });
}

base::Result<void> refresh_installed_components(core_state::CoreLock& main,
                                                const StorageRecord& storage,
                                                const OfferRefresh& refresh) {
  // One refresh at a time, and none beside another change of the records: each file is on
  // disk before its offer changes in memory, so memory never claims what the disk lacks.
  std::lock_guard order(main.change_order());
  std::vector<catalog::Offer> changed;
  {
    auto state = main.read();
    if (state->storage_busy) return {};
    for (const catalog::Offer& offer : state->installed)
      if (auto refreshed = refresh(offer, state->installed))
        changed.push_back(std::move(*refreshed));
  }
  // A failure ends the loop: offers already handled stay updated on disk and in memory, later ones
  // keep their old record.
  for (catalog::Offer& offer : changed) {
    const std::filesystem::path folder = KORVEL_TRY(component_dir(storage, offer));
    KORVEL_TRY(write_component_manifest(folder, offer));
    auto state = main.lock();
    for (catalog::Offer& installed : state->installed) {
      // The records were unlocked during the disk write, so an offer no longer listed with this id
      // and digest is left alone.
      if (installed.id == offer.id && installed.sha256 == offer.sha256) {
        installed = std::move(offer);
        break;
      }
    }
  }
  return {};
}

}  // namespace korvel::server::component_storage
