// Where installed components live, and the path rules every part of the server applies
// before it touches a component path.
//
// A component's folder is its storage root joined with its key: "models/<id>" for an offer
// of kind "model" (exactly), "engines/<id>" for every other kind. The root is the layout's
// entry for that key in `locations`, or the layout's `root`. The loader reads and checks
// `component-storage.json` at start-up; the path rules refuse ".." steps and symbolic links
// on the way to a location.
//
// Free functions without state or locks: callers copy the layout they need (it lives under
// the storage record's lock) and may run these on several blocking threads at once. The
// functions that touch the file system block the calling thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/base/error.hpp"
#include "korvel/platform/io_error.hpp"
#include "korvel/platform/private_dir.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/component_storage/records.hpp"

namespace korvel::server::component_storage {

// At most this many entries in `locations`.
inline constexpr std::size_t max_locations = 20000;

// The layout of `component-storage.json` in the data directory, checked: its root is
// prepared (created when missing, with its "models", "engines" and "downloads") and every
// location must be a valid key naming an existing folder. A missing file gives revision 1
// with the canonical data directory as root. "COMPONENT_STORAGE_CORRUPT" 503 for a file that
// does not read as a layout, has revision 0 or too many locations. Nothing is written.
base::Result<Layout> load_component_storage_layout(const std::filesystem::path& data_directory);

// "models" or "engines", a slash and the offer's id.
std::string component_key(const catalog::Offer& offer);
// The storage root that holds the component.
std::filesystem::path find_component_location(const Layout& layout, const catalog::Offer& offer);
// That root joined with the component key; not checked, need not exist.
std::filesystem::path component_folder_path(const Layout& layout, const catalog::Offer& offer);

struct ComponentKeyParts {
  std::string folder;  // "models" or "engines"
  std::string id;

  friend bool operator==(const ComponentKeyParts&, const ComponentKeyParts&) = default;
};

// The two parts of a component key, or "INVALID_COMPONENT_LOCATION" 400.
base::Result<ComponentKeyParts> check_relative_component_path(std::string_view key);

// Refuses ("INVALID_COMPONENT_LOCATION" 400) a path with a ".." step or an existing prefix
// below "/" that is a symbolic link; parts that do not exist yet pass. Other failures while
// looking as `location_io_error`. A relative path is only checked for "..".
base::Result<void> resolve_component_location(const std::filesystem::path& path);

// The canonical form of an existing absolute location (not "/") that passes
// `resolve_component_location`.
base::Result<std::filesystem::path> canonical_component_location(const std::filesystem::path& path);

// The canonical form of a location that may not exist yet: the canonical form of its nearest
// existing ancestor with the missing names appended in order. Nothing is created.
// "INVALID_COMPONENT_LOCATION" 400 for a relative path, "/", or a missing part that is not a
// plain name.
base::Result<std::filesystem::path> canonical_planned_location(const std::filesystem::path& path);

// The folders a preparation made, oldest first, each as its open parent and its name.
// `remove()` takes them away again, newest first, each only while it is still empty; when
// the object merely goes, they stay.
struct CreatedFolders {
  std::vector<std::pair<platform::SafeDirectory, std::string>> made;

  void remove();
};

// Creates the storage root (missing levels 0700) and its "models", "engines" and
// "downloads" when missing, checks that each is a folder, and proves that the root is
// writable with a probe file that is removed again. Every level is opened from "/" without
// following a link and every folder is made and probed inside the open level above it, so
// a link swapped in after the checks cannot move where anything is made; the canonical root
// returned is where the open root is. What was made is added to `created` when given.
base::Result<std::filesystem::path> prepare_component_root(const std::filesystem::path& path,
                                                           CreatedFolders* created = nullptr);

// A file-system failure on a location: permission refused, "not a directory", invalid input
// and a full device get codes of their own (status 400); the rest goes through
// `storage_error`.
// "INVALID_COMPONENT_LOCATION" 400.
std::unexpected<base::Error> invalid_component_location();
base::Error location_io_error(const platform::IoError& error);

}  // namespace korvel::server::component_storage
