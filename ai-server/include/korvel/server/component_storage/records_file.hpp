// The record files of component storage in the data directory: `component-storage.json`
// (the `Layout`) and `component-migration.json` (the relocation `Journal`). Block on the
// disk and take no lock; the layout's writer holds the storage record's write lock. Any
// thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/server/component_storage/records.hpp"

namespace korvel::server::component_storage {

inline constexpr std::string_view storage_layout_file = "component-storage.json";
inline constexpr std::string_view migration_journal_file = "component-migration.json";

base::Result<void> write_storage_layout(const std::filesystem::path& data_directory,
                                        const Layout& layout);
base::Result<void> write_migration_journal(const std::filesystem::path& data_directory,
                                           const Journal& journal);

}  // namespace korvel::server::component_storage
