/*
 * Removes an installed component in a fixed order: refuse if it is in use, stop its engine, rename
 * its folder aside, drop it from records, profiles and settings, and delete the files last.
 * remove_component holds the engine slot from start to finish, while the other locks it takes sit
 * in short blocks that end before the next co_await. move_aside hands back the renamed folder, or
 * none if there was nothing to move, and that decides whether a tree is deleted at the end.
 */
#include "korvel/server/installation/removal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "korvel/base/blocking.hpp"
#include "korvel/platform/crash_point.hpp"
#include "korvel/server/component_storage/installed_components.hpp"
#include "korvel/server/component_storage/locations.hpp"
#include "korvel/server/component_storage/work_folders.hpp"
#include "korvel/server/core_state/profile_change.hpp"
#include "korvel/server/core_state/settings_change.hpp"
#include "korvel/server/engine/processes.hpp"
#include "korvel/server/storage/record_files.hpp"
#include "korvel/server/targets/resolution.hpp"

namespace korvel::server::installation {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;

base::Error storage_failure(const std::error_code& error) {
  return storage::storage_error(platform::IoError::from_errno(error.value()));
}

// The component folder as the removal may delete it: inside its parent once links are
// resolved, and no link itself.
base::Result<fs::path> checked_folder(const fs::path& folder) {
  KORVEL_TRY(component_storage::resolve_component_location(folder));
  std::error_code error;
  const fs::path canonical = fs::canonical(folder, error);
  if (error) return std::unexpected(storage_failure(error));
  const fs::path parent = fs::canonical(folder.parent_path(), error);
  if (error) return std::unexpected(storage_failure(error));
  // Compares whole path parts, not characters: under /data/models, /data/models/a passes with "a"
  // left over, while /data/models-old differs at its last part. A folder equal to its parent
  // leaves nothing over and is refused.
  const auto [end, rest] =
      std::mismatch(parent.begin(), parent.end(), canonical.begin(), canonical.end());
  if (end != parent.end() || rest == canonical.end()) return base::fail("INVALID_PATH", 400);
  // canonical() has already followed links, so a link to a sibling folder would pass the
  // comparison above; lstat looks at the link itself and catches it.
  struct stat facts {};
  if (::lstat(folder.c_str(), &facts) != 0)
    return std::unexpected(storage_failure(std::error_code(errno, std::generic_category())));
  if (S_ISLNK(facts.st_mode)) return base::fail("INVALID_PATH", 400);
  return canonical;
}

// The folder goes aside first, in one rename, so that no kill leaves a listed component with
// files missing; a folder already gone counts as removed. Then the layout forgets it.
base::Result<std::optional<fs::path>> move_aside(component_storage::StorageRecord& storage,
                                                 const catalog::Offer& offer,
                                                 const fs::path& folder) {
  std::optional<fs::path> aside;
  std::error_code error;
  // symlink_status does not follow links, so a dangling link still counts as present and goes to
  // checked_folder, where it fails.
  if (fs::exists(fs::symlink_status(folder, error))) {
    const fs::path canonical = KORVEL_TRY(checked_folder(folder));
    auto moved = component_storage::move_aside_for_removal(storage, offer, canonical);
    platform::crash_point("removal_moved");
    aside = KORVEL_TRY(std::move(moved));
  }
  // Runs even when no folder was found, so that the layout is updated in that case too.
  KORVEL_TRY(component_storage::update_component_locations(storage, offer));
  return aside;
}

}  // namespace

boost::asio::awaitable<base::Result<void>> remove_component(const RemovalParts& parts,
                                                            std::string id) {
  // Does not wait: a busy slot is an immediate 409. The lock lives until the coroutine ends,
  // across each co_await.
  auto slot = parts.engines.slot.try_lock();
  if (!slot) co_return base::fail("ENGINE_BUSY", 409);

  std::optional<std::string> resident;
  {
    auto held = parts.engines.resident.lock();
    if (held->is_object())
      if (const JsonValue* engine = base::json::find_member(*held, "engine");
          engine != nullptr && engine->is_string())
        resident = engine->get<std::string>();
  }
  {
    // Checked before the engine is stopped, so a refusal here leaves it running.
    auto records = parts.records.read();
    if (targets::component_in_use(core_state::inventory(*records), id))
      co_return base::fail("COMPONENT_IN_USE", 409);
  }
  if ((*slot)->model == id || resident == id)
    KORVEL_CO_CHECK(co_await engine::stop_engine(**slot, parts.engines));

  catalog::Offer offer;
  {
    // Jobs and the installed list are examined under one lock, after the stop, because other work
    // may have run during that await. The offer is copied out so that it stays usable once the
    // lock is gone.
    const auto held = parts.jobs.lock();
    if (std::ranges::any_of(held.jobs(), [&](const jobs::Job& job) {
          return jobs::is_active(job.metadata.status) &&
                 (job.metadata.model == id || job.metadata.engine == id);
        }))
      co_return base::fail("COMPONENT_IN_USE", 409);
    const auto& installed_list = held.records().installed;
    const auto found = std::ranges::find(installed_list, id, &catalog::Offer::id);
    if (found == installed_list.end()) co_return base::fail("NOT_INSTALLED", 400);
    if (found->kind == catalog::OfferKind::engine &&
        targets::component_in_use(core_state::inventory(held.records()), id))
      co_return base::fail("COMPONENT_IN_USE", 409);
    offer = *found;
  }
  const fs::path folder = KORVEL_CO_TRY(component_storage::component_dir(parts.storage, offer));
  KORVEL_CO_TRY_AWAIT(const auto moved, co_await base::run_blocking(base::blocking_pool(), [&] {
                        return move_aside(parts.storage, offer, folder);
                      }));

  component_storage::forget_installed_component(parts.records, id);
  const auto drop_profile = [&](targets::Profiles& copy,
                                const core_state::CoreState&) -> base::Result<void> {
    copy.erase(id);
    return {};
  };
  KORVEL_CO_TRY_AWAIT(const targets::Profiles profiles,
                      co_await core_state::change_profiles(parts.records, drop_profile));
  bool was_default = false;
  {
    auto records = parts.records.read();
    was_default = records->settings.default_model == id;
  }
  if (was_default) {
    const auto clear_default = [&](core::Settings& copy,
                                   const core_state::CoreState&) -> base::Result<void> {
      // Tested again because read access was given up in between: if another default has been
      // chosen meanwhile, it must stay and the revision must not rise.
      if (copy.default_model == id) {
        copy.default_model.reset();
        ++copy.revision;
      }
      return {};
    };
    KORVEL_CO_TRY_AWAIT(const core::Settings settings,
                        co_await core_state::change_settings(parts.records, clear_default));
  }
  if (moved) {
    const fs::path tree = *moved;
    // The component is already out of the records by now, so the possibly long deletion can come
    // last, away from the coroutine's own thread.
    co_await base::run_blocking(base::blocking_pool(), [&] {
      platform::crash_point("removal_forgotten");
      component_storage::delete_tree(tree);
    });
  }
  co_return base::Result<void>();
}

}  // namespace korvel::server::installation
