// The small folder helpers of the storage code: the entries of one folder, each examined
// without following links (the platform's listing), and the lexical tidy form of a path used
// to compare paths component by component. Blocking; stateless; any thread.
#pragma once

#include <filesystem>

#include "korvel/platform/folder_listing.hpp"

namespace korvel::server::component_storage {

// A symbolic link to a folder is refused (ENOTDIR); an entry that vanishes while listed is
// left out.
using platform::FolderEntry;
using platform::list_folder;

// The path without "." steps, repeated separators or a trailing separator.
std::filesystem::path tidy_path(const std::filesystem::path& path);

// Whether `path` is `folder` or lies below it, by whole components of their tidy forms.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace korvel::server::component_storage
