// The `--snapshot-common` mode, which the package's scripts run before dpkg replaces the
// programs: a program-file backup of the installation folder and, beside it,
// "previous-version.json" holding the installed server's version (a JSON string) or null when
// no server program was installed. The restore modes read both back.
//
// Blocking; runs the installed server once for its version; any thread.
#pragma once

#include <filesystem>

#include "korvel/base/error.hpp"
#include "korvel/updater/config.hpp"

namespace korvel::updater {

// As root (UPDATE_ADMIN_REQUIRED) into a backup path where nothing exists yet
// (UPDATE_BACKUP_EXISTS): the codes of ensure_storage_directory (of `state_directory`) and
// ensure_private_directory (of `backup`), of backup_program_files, of query_installed_version,
// and UPDATE_JOURNAL_FAILED when "previous-version.json" cannot be written.
base::Result<void> snapshot_previous_version(
    const std::filesystem::path& installation, const std::filesystem::path& backup,
    const std::filesystem::path& state_directory = std::string(kUpdaterStateDirectory));

}  // namespace korvel::updater
