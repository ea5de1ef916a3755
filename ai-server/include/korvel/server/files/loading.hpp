// The user file store across restarts: `load_file_store` rebuilds the index from `user-files`
// at start-up, checking every file folder strictly, removing the folders of uploads that never
// completed and refusing to start on anything else it does not understand; then it sweeps
// what was deleted or expired meanwhile. Runs once on the start-up path, before the store is
// shared; it blocks on the file system.
#pragma once

#include <filesystem>
#include <memory>

#include "korvel/base/clock.hpp"
#include "korvel/base/error.hpp"
#include "korvel/server/files/store.hpp"

namespace korvel::server::files {

// The store of `data_directory`/user-files (made with mode 0700 when missing), or the error
// that ends start-up: "FILE_STORAGE_CORRUPT" 503 for an entry that is not a folder named by a
// file id, a `record.json` that cannot be read (other than missing), is over 4096 bytes, does
// not parse or breaks a rule, or a live file whose content has another size; storage errors
// for what cannot be examined, removed or opened; the path check's errors.
base::Result<std::shared_ptr<FileStore>> load_file_store(
    const std::filesystem::path& data_directory, const base::Clock& clock);

}  // namespace korvel::server::files
