/*
 * Builds the answer of the folder browser: the usable mounts, and for a requested path its
 * subfolders, parent and ancestors. Each path goes through the folder rules before it is listed,
 * and one that fails is left out. Only the requested folder itself can fail the whole answer, when
 * it is refused or cannot be opened for reading. Lists cut short are reported through truncated
 * flags instead of errors. The calls read the file system and block, so they belong on a worker
 * thread.
 */
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "korvel/base/text_case.hpp"
#include "korvel/platform/file_metadata.hpp"
#include "korvel/platform/folder_listing.hpp"
#include "korvel/platform/mounts.hpp"
#include "korvel/server/component_storage/display_path.hpp"
#include "korvel/server/component_storage/migration.hpp"
#include "korvel/server/component_storage/records.hpp"
#include "korvel/server/server_folders/folder_rules.hpp"
#include "korvel/server/server_folders/folder_work.hpp"

namespace korvel::server::server_folders {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;

// root_limit and folder_limit count entries kept for the answer; entry_limit counts entries read,
// files included.
constexpr std::size_t root_limit = 64;
constexpr std::size_t entry_limit = 4096;
constexpr std::size_t folder_limit = 512;

// A path without a known volume still gets a value built by the same function, from empty fields.
JsonValue volume_of(const fs::path& canonical) {
  const auto volume = platform::volume_of_path(canonical);
  if (!volume) return component_storage::server_folder_volume_to_value({}, {}, {});
  return component_storage::server_folder_volume_to_value(volume->display_name, volume->label,
                                                          volume->mount_path);
}

struct Roots {
  JsonValue entries = JsonValue::array();
  bool truncated = false;
};

Roots usable_roots(const component_storage::StorageRecord& storage) {
  Roots roots;
  for (const std::string& mount : platform::list_mounts()) {
    // Tested before the next mount is looked at: with 64 roots kept, one more mount sets truncated
    // even if it would have been skipped, while a list that ends there does not.
    if (roots.entries.size() == root_limit) {
      roots.truncated = true;
      break;
    }
    auto canonical = validate_component_location(storage, mount);
    if (!canonical) continue;
    const auto info = platform::file_metadata(*canonical, /*follow=*/true);
    // The reader is opened only to learn whether the folder can be read, and is dropped at once.
    if (!info || !S_ISDIR(info->st_mode) || !platform::FolderReader::open(*canonical)) continue;
    JsonValue entry = list_folder_entries(storage, *canonical);
    entry["volume"] = volume_of(*canonical);
    roots.entries.push_back(std::move(entry));
  }
  return roots;
}

struct SubFolders {
  std::vector<JsonValue> entries;
  bool truncated = false;
};

// Reads one level of the folder, keeps the subfolders that pass the rules and sorts them by name.
// Only a failure to open the folder is returned as an error.
base::Result<SubFolders> sub_folders(const component_storage::StorageRecord& storage,
                                     const fs::path& folder) {
  platform::FolderReader listing =
      KORVEL_TRY_MAP(platform::FolderReader::open(folder), server_folder_error);
  SubFolders found;
  std::size_t counted = 0;
  for (;;) {
    auto entry = listing.next();
    // A read that failed part way leaves the list incomplete, not the request failed.
    if (!entry) found.truncated = true;
    if (!entry || !*entry) break;
    // Reached only when one more entry was read, so a folder of exactly 4096 entries is complete
    // and the 4097th marks it truncated. After 512 kept folders any further entry does so, even a
    // file.
    if (counted == entry_limit || found.entries.size() == folder_limit) {
      found.truncated = true;
      break;
    }
    ++counted;
    const platform::FolderEntry& item = **entry;
    // Without a type the entry may or may not be a folder, so it is left out and the list is
    // marked incomplete.
    if (!item.type) {
      found.truncated = true;
      continue;
    }
    if (*item.type != platform::FolderEntry::Type::folder) continue;
    const fs::path joined = folder / item.name;
    // A subfolder refused by the rules is dropped without setting truncated: the flag tells of
    // limits and unreadable entries, not of refusals.
    if (auto canonical =
            validate_component_location(storage, component_storage::display_path(joined)))
      found.entries.push_back(list_folder_entries(storage, *canonical));
  }
  // Case-insensitive by the Unicode lower case of the shown name; ties keep reading order.
  std::vector<std::pair<std::string, JsonValue>> keyed;
  keyed.reserve(found.entries.size());
  for (JsonValue& entry : found.entries) {
    const std::string name = entry["name"].get<std::string>();
    // The key is made once per entry, not at each comparison. A name that cannot be lowered is
    // sorted as it stands.
    keyed.emplace_back(base::to_lower_unicode(name).value_or(name), std::move(entry));
  }
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, JsonValue>::first);
  // The entries left here were moved into keyed and hold nothing useful, so they go before the
  // sorted ones come back.
  found.entries.clear();
  for (auto& [key, entry] : keyed)
    found.entries.push_back(std::move(entry));
  return found;
}

}  // namespace

base::Result<JsonValue> list_server_folders(const FolderParts& parts,
                                            const std::optional<std::string>& path) {
  const component_storage::StorageRecord& storage = parts.storage;
  JsonValue answer = JsonValue::object();
  answer["server"] = parts.records.read()->settings.name;
  answer["platform"] = "linux";
  Roots roots = usable_roots(storage);
  answer["roots"] = std::move(roots.entries);
  answer["roots_truncated"] = roots.truncated;
  JsonValue current = nullptr;
  JsonValue parent = nullptr;
  JsonValue ancestors = JsonValue::array();
  JsonValue folders = JsonValue::array();
  bool truncated = false;
  // Without a path, or with an empty one, only the roots are filled: current and parent stay null,
  // ancestors and folders stay empty arrays.
  if (path && !path->empty()) {
    const fs::path opened = KORVEL_TRY(validate_component_location(storage, *path));
    SubFolders found = KORVEL_TRY(sub_folders(storage, opened));
    for (JsonValue& entry : found.entries)
      folders.push_back(std::move(entry));
    truncated = found.truncated;
    // The root has nothing above it. For other folders, a parent that fails the rules leaves the
    // field null and the request still succeeds.
    if (opened.has_relative_path()) {
      const auto above = validate_component_location(
          storage, component_storage::display_path(opened.parent_path()));
      if (above) parent = component_storage::display_path(*above);
    }
    // For /srv/data the prefixes are "/", "/srv" and "/srv/data", so the list runs from the root
    // down and ends with the opened folder itself.
    fs::path prefix;
    for (const fs::path& part : opened) {
      prefix /= part;
      if (component_storage::check_location_outside_storage_folders(storage, prefix))
        ancestors.push_back(list_folder_entries(storage, prefix));
    }
    current = list_folder_entries(storage, opened);
  }
  answer["current"] = std::move(current);
  answer["parent"] = std::move(parent);
  answer["ancestors"] = std::move(ancestors);
  answer["folders"] = std::move(folders);
  // Speaks of folders only; the list of mounts has its own flag, roots_truncated.
  answer["truncated"] = truncated;
  answer["read_only"] = true;
  answer["write_check"] = "on_create_or_storage_apply";
  return answer;
}

}  // namespace korvel::server::server_folders
