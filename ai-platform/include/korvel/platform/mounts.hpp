// The mount points of this process's mount namespace and the volume that holds a path, read
// from the kernel's mount table (/proc/self/mountinfo) with labels from udev's device
// database (/run/udev/data). Nothing here changes the system, and nothing is cached: each
// call reads the table again, at most its first 4 MiB and 32768 lines. Unreadable files never
// raise errors; they give the fallback answers documented below.
//
// Free functions without state; any thread. `MountSources` exists for tests, which point the
// readers at fixture files; the programs use its defaults.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::platform {

struct MountSources {
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::filesystem::path udev_data = "/run/udev/data";
};

// The volume that holds a path.
struct MountVolume {
  std::string mount_path;            // the mount point, unescaped
  std::optional<std::string> label;  // the file-system label; none when unknown or empty
  std::string display_name;          // "Label (/mount/point)", or the mount point alone

  friend bool operator==(const MountVolume&, const MountVolume&) = default;
};

// The mount points sorted by bytes without duplicates; only absolute, decodable ones. An
// unreadable table (or one that is not UTF-8) gives the single entry "/".
std::vector<std::string> list_mounts(const MountSources& sources = {});

// The mount that holds the canonical form of `path` (longest mount point by whole path
// components; the later line of equal ones), with its label. None when the path cannot be
// resolved, the table cannot be read, or no mount holds it.
std::optional<MountVolume> volume_of_path(const std::filesystem::path& path,
                                          const MountSources& sources = {});

// A mount-table field with its \ooo escapes decoded (first digit 0-3); none for a malformed
// escape or a result that is not UTF-8.
std::optional<std::string> unescape_mount_field(std::string_view field);

}  // namespace korvel::platform
