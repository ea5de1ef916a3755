/*
 * Creates, recognises and deletes the short-lived folders that live under a storage root's
 * "downloads" folder. New folders get a known prefix plus six random characters, and the cleanup
 * deletes only directories whose names fit that same pattern. Both sides share one alphabet and
 * one suffix length, so a change to the naming must be made in both or leftovers will stay on
 * disk.
 */
#include "korvel/server/component_storage/work_folders.hpp"

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <set>
#include <system_error>

#include "korvel/base/crypto/random.hpp"
#include "korvel/platform/files.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::component_storage {
namespace {

namespace fs = std::filesystem;

constexpr std::array prefixes{std::string_view("install-"), std::string_view("model-"),
                              std::string_view("removal-")};
constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

// Each random byte picks a character by its remainder: 200 % 36 = 20 gives 'u'.
std::string work_folder_name(std::string_view prefix) {
  std::array<std::byte, 6> random{};
  base::crypto::random_bytes(random);
  std::string name(prefix);
  for (const std::byte b : random)
    name += alphabet[std::to_integer<unsigned>(b) % alphabet.size()];
  return name;
}

// Accepts "removal-ab12cd" (8 + 6 characters) but not "removal-AB12cd", since uppercase is outside
// the alphabet.
bool is_work_folder_name(std::string_view name) {
  for (const std::string_view prefix : prefixes) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    const std::string_view rest = name.substr(prefix.size());
    if (rest.find_first_not_of(alphabet) == std::string_view::npos) return true;
  }
  return false;
}

base::Result<fs::path> make_work_folder(const StorageRecord& record, const catalog::Offer& offer,
                                        std::string_view prefix) {
  const fs::path downloads = KORVEL_TRY(component_downloads_dir(record, offer));
  for (int attempt = 0;; ++attempt) {
    const fs::path folder = downloads / work_folder_name(prefix);
    auto made = platform::create_private_dir(folder);
    if (made) return folder;
    // Only a name that is already taken is worth another try with fresh characters; attempts 0 to
    // 8 make nine tries, then the error is returned.
    if (made.error().number != EEXIST || attempt == 8)
      return std::unexpected(storage::storage_error(made.error()));
  }
}

base::Result<std::optional<fs::path>> move_aside_for_removal(const StorageRecord& record,
                                                             const catalog::Offer& offer,
                                                             const fs::path& folder) {
  // A rename is tried first, and the caller gets the new path to delete later. If the location is
  // unknown or the rename fails, the folder is deleted on the spot and the empty optional says
  // that nothing is left to delete.
  if (auto downloads = component_downloads_dir(record, offer)) {
    const fs::path target = *downloads / work_folder_name("removal-");
    if (platform::rename_no_replace(folder, target)) return std::optional<fs::path>(target);
  }
  std::error_code error;
  fs::remove_all(folder, error);
  if (error)
    return std::unexpected(storage::storage_error(platform::IoError::from_errno(error.value())));
  return std::optional<fs::path>();
}

void delete_tree(const fs::path& tree) noexcept {
  std::error_code error;
  fs::remove_all(tree, error);
}

void delete_leftover_work_folders(const StorageRecord& record) noexcept {
  const auto layout = record.layout();
  if (!layout) return;
  // The set keeps a root shared by several components from being scanned more than once.
  std::set<std::string> roots{layout->root};
  for (const auto& [key, root] : layout->locations)
    roots.insert(root);
  for (const std::string& root : roots) {
    std::error_code error;
    for (fs::directory_iterator it(fs::path(root) / "downloads", error), end; !error && it != end;
         it.increment(error)) {
      const std::string name = it->path().filename().string();
      // Only our own folders: never a link, never a name of another pattern.
      struct stat facts {};
      if (!is_work_folder_name(name) || ::lstat(it->path().c_str(), &facts) != 0 ||
          !S_ISDIR(facts.st_mode))
        continue;
      delete_tree(it->path());
    }
  }
}

}  // namespace korvel::server::component_storage
