/*
 * Loads the updater's configuration from config.json in its state directory and turns a Config
 * into compact JSON. The load goes from a path to an open folder descriptor to an open file
 * descriptor, checking owner and mode at each stage, and hands the last descriptor to the parser.
 * Its failures collapse into three codes: not installed, storage unsafe, config invalid.
 */
#include "korvel/updater/config.hpp"

#include "korvel/updater/json_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace korvel::updater {
namespace {

// Root-owned and private: no group or other permission bit.
bool root_private(const struct stat& info) {
  // 0700 and 0600 pass; 0640 fails, since 0640 & 077 leaves 040.
  return info.st_uid == 0 && (info.st_mode & 077) == 0;
}

}  // namespace

base::Result<Config> load_updater_config(const std::filesystem::path& state_directory) {
  struct stat info {};
  if (::lstat(state_directory.c_str(), &info) != 0) return base::fail("UPDATER_NOT_INSTALLED");
  if (S_ISLNK(info.st_mode) || !root_private(info)) return base::fail("UPDATE_STORAGE_UNSAFE");
  base::UniqueFd folder(
      ::open(state_directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return base::fail("UPDATE_STORAGE_UNSAFE");
  // Looked up relative to the open folder, so replacing the state path after the open cannot
  // redirect it.
  if (::fstatat(folder.get(), "config.json", &info, AT_SYMLINK_NOFOLLOW) != 0)
    return base::fail("UPDATER_NOT_INSTALLED");
  if (S_ISLNK(info.st_mode) || !root_private(info)) return base::fail("UPDATE_STORAGE_UNSAFE");
  base::UniqueFd file(
      ::openat(folder.get(), "config.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Repeats the checks on the very descriptor that will be read, since the name may have changed
  // hands after fstatat. O_NONBLOCK keeps the open from hanging on a FIFO, and a link count above
  // 1 means the file has another name.
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      !root_private(info)) {
    return base::fail("UPDATE_CONFIG_INVALID");
  }
  auto config = parse_config_file(std::move(file));
  if (!config) return base::fail("UPDATE_CONFIG_INVALID");
  return std::move(*config);
}

base::json::JsonResult<Config> parse_config_file(base::UniqueFd file) {
  return base::json::read_json_file<Config>(std::move(file), kConfigReadLimit,
                                            updater_read_options());
}

std::string serialize_config(const Config& config) {
  return base::json::write_json_compact(config);
}

}  // namespace korvel::updater
