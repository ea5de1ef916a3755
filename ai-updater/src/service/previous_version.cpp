/*
 * Takes the backup in a fixed order: checks, folders, program files, then the version file. A
 * failing step ends the run, so the version file is written only after backup_program_files has
 * succeeded. restore_previous_version refuses a folder without it, which keeps a backup cut short
 * from being put back that way.
 */
#include "service/previous_version.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "korvel/base/json.hpp"
#include "korvel/platform/files.hpp"
#include "korvel/updater/private_directory.hpp"
#include "korvel/updater/safe_files.hpp"
#include "korvel/updater/system_commands.hpp"
#include "service/program_files_backup.hpp"

namespace korvel::updater {

base::Result<void> snapshot_previous_version(const std::filesystem::path& installation,
                                             const std::filesystem::path& backup,
                                             const std::filesystem::path& state_directory) {
  if (::geteuid() != 0) return base::fail("UPDATE_ADMIN_REQUIRED");
  struct stat info {};
  if (::stat(backup.c_str(), &info) == 0) return base::fail("UPDATE_BACKUP_EXISTS");
  KORVEL_TRY(ensure_storage_directory(state_directory));
  KORVEL_TRY(ensure_private_directory(backup));
  KORVEL_TRY(backup_program_files(installation, backup));
  const std::filesystem::path server = installation / "korvel-ai-server";
  std::optional<std::string> version;
  // Without a server program `version` stays empty and is written as null;
  // restore_previous_version then puts files back but starts no unit.
  if (::stat(server.c_str(), &info) == 0) version = KORVEL_TRY(query_installed_version(server));
  if (!platform::write_file_atomic(backup / "previous-version.json",
                                   base::json::write_json_compact(version)))
    return base::fail("UPDATE_JOURNAL_FAILED");
  return {};
}

}  // namespace korvel::updater
