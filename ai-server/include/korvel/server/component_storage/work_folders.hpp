// The server's own folders inside each storage location's `downloads`: staging folders of
// installations ("install-" or "model-" and six letters or digits) and trees of removed
// components moved aside ("removal-" and six), both private (0700). A run or a removal that
// is killed leaves one behind; start-up deletes them, and only names of these patterns.
// Blocking functions; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/component_storage/storage_record.hpp"

namespace korvel::server::component_storage {

// `prefix` and six random letters or digits.
std::string work_folder_name(std::string_view prefix);
// Whether `name` is a work folder's: one of the three prefixes and six letters or digits.
bool is_work_folder_name(std::string_view name);

// A new private folder of that pattern in the offer's location's `downloads`.
base::Result<std::filesystem::path> make_work_folder(const StorageRecord& record,
                                                     const catalog::Offer& offer,
                                                     std::string_view prefix);

// Moves the component folder `folder` into its location's `downloads` under a "removal-"
// name, and gives the moved tree; when that rename fails, removes the folder in place and
// gives none (a failure to remove is the storage error).
base::Result<std::optional<std::filesystem::path>> move_aside_for_removal(
    const StorageRecord& record, const catalog::Offer& offer, const std::filesystem::path& folder);

// Deletes a tree; failures are ignored (start-up tries again).
void delete_tree(const std::filesystem::path& tree) noexcept;

// Deletes the work folders left in the `downloads` of every storage location.
void delete_leftover_work_folders(const StorageRecord& record) noexcept;

}  // namespace korvel::server::component_storage
