/*
 * Rebuilds the list of installed offers from the disk. Candidate folders are gathered in a map by
 * component key, first from the layout's own locations, then from "engines" and "models" under the
 * root, and each one is checked and its manifest parsed. A candidate that is gone, a link, no
 * folder or without a manifest is skipped, while an invalid key or a corrupt manifest fails the
 * whole load.
 */
#include "korvel/server/component_storage/installed_manifests.hpp"

#include <sys/stat.h>

#include <map>
#include <string>
#include <system_error>

#include "korvel/base/utf8.hpp"
#include "korvel/core/validation.hpp"
#include "korvel/platform/file_metadata.hpp"
#include "korvel/server/catalog/rules.hpp"
#include "korvel/server/component_storage/component_manifest.hpp"
#include "korvel/server/component_storage/locations.hpp"
#include "korvel/server/storage/record_files.hpp"
#include "korvel/server/storage/resolve_inside.hpp"

namespace korvel::server::component_storage {
namespace {

namespace fs = std::filesystem;

using Candidates = std::map<std::string, fs::path>;  // component key to its folder

base::Error io_error(const std::error_code& code) {
  return storage::storage_error(platform::IoError::from_errno(code.value()));
}

std::unexpected<base::Error> corrupt_manifest() {
  return base::fail("INSTALLED_MANIFEST_CORRUPT", 503);
}

// Adds every entry of root/folder whose key is not a candidate already (a component with a
// location of its own is loaded from there, never twice).
base::Result<void> add_root_entries(const fs::path& root, const std::string& folder,
                                    Candidates& candidates) {
  std::error_code code;
  fs::directory_iterator entries(root / folder, code);
  if (code) return std::unexpected(io_error(code));
  for (; entries != fs::directory_iterator(); entries.increment(code)) {
    if (code) return std::unexpected(io_error(code));
    const fs::path& path = entries->path();
    candidates.try_emplace(folder + "/" + base::decode_utf8_lossy(path.filename().native()), path);
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it can run, so the error is caught here.
  if (code) return std::unexpected(io_error(code));
  return {};
}

// The offer of one candidate, none when it is to be skipped.
base::Result<std::optional<catalog::Offer>> load_candidate(const std::string& key,
                                                           const fs::path& folder) {
  if (!platform::file_metadata(folder, /*follow=*/true)) return std::nullopt;  // gone
  const ComponentKeyParts parts = KORVEL_TRY(check_relative_component_path(key));
  const auto link =
      KORVEL_TRY_MAP(platform::file_metadata(folder, /*follow=*/false), storage::storage_error);
  // A link in place of the component folder is skipped even when it leads to a real folder.
  if (S_ISLNK(link.st_mode)) return std::nullopt;
  auto info = platform::file_metadata(folder, /*follow=*/true);
  if (!info || !S_ISDIR(info->st_mode)) return std::nullopt;
  KORVEL_TRY(resolve_component_location(folder));

  if (!platform::file_metadata(folder / component_manifest_file, /*follow=*/true))
    return std::nullopt;
  const fs::path manifest = KORVEL_TRY(storage::resolve_inside(folder, component_manifest_file));
  std::optional<std::string> bytes =
      KORVEL_TRY(storage::read_record_bytes(manifest.parent_path(), manifest.filename().native()));
  if (!bytes) return base::fail("STORAGE_UNAVAILABLE", 500);  // removed since the look above

  auto offer = catalog::parse_offer_json(*bytes);
  if (!offer) return corrupt_manifest();
  KORVEL_TRY(core::as_api_result(catalog::validate_offer(*offer)));
  // Whatever backend the manifest held is replaced by the path computed for this offer.
  offer->backend = catalog::backend_library_path(*offer);
  const bool in_models = parts.folder == "models";
  // The manifest must agree with the place it was found in: id "b" inside models/a is corrupt, and
  // so is a model under "engines" or another kind under "models".
  if (offer->id != parts.id || (offer->kind == catalog::OfferKind::model) != in_models)
    return corrupt_manifest();
  return std::move(*offer);
}

}  // namespace

base::Result<std::vector<catalog::Offer>> load_installed_manifests(const StorageRecord& record) {
  const Layout layout = KORVEL_TRY(record.layout());
  Candidates candidates;
  // A location is the base folder, not the component folder: "models/a" at /disk2 is looked for in
  // /disk2/models/a. These go in before the root scans because the first entry for a key wins.
  for (const auto& [key, location] : layout.locations)
    candidates.emplace(key, fs::path(location) / key);
  KORVEL_TRY(add_root_entries(layout.root, "engines", candidates));
  KORVEL_TRY(add_root_entries(layout.root, "models", candidates));

  std::vector<catalog::Offer> offers;
  // The map is sorted by key, so engines come before models whatever order the directory listing
  // had.
  for (const auto& [key, folder] : candidates) {
    std::optional<catalog::Offer> offer = KORVEL_TRY(load_candidate(key, folder));
    if (offer) offers.push_back(std::move(*offer));
  }
  return offers;
}

}  // namespace korvel::server::component_storage
