// The blocking bodies of the two server-folder routes: the listing of the volumes and one
// folder (`list_server_folders`) and the creation of one folder (`create_server_folder`).
//
// Both block on the file system (a slow or hanging mount included) and are run on the
// blocking pool by the routes, under the process-wide `server_folder_permits` and a time-out
// (`run_folder_work`). They read the storage record under its read lock and the server's
// name under the main lock, briefly. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/async/permit.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/component_storage/storage_record.hpp"
#include "korvel/server/core_state/core_state.hpp"

namespace korvel::server::server_folders {

// What the server-folder routes work on: the storage record (its layout under its read lock),
// the main records (the server's name, the holds) and the pending-update flag, kept alive
// through `owner`; the work holds a copy while it runs on the blocking pool.
struct FolderParts {
  std::shared_ptr<const void> owner;
  const component_storage::StorageRecord& storage;
  core_state::CoreLock& records;
  const std::atomic<bool>& update_pending;
  const base::Clock& clock;
};

// The `ServerFolders` reply: the server's name, "linux", the usable mount points with their
// volumes (at most 64), and, when `path` is present and not empty, that folder with its
// parent, its ancestors and its sub-folders (at most 512 of the first 4096 entries, sorted
// without regard to case; links are not followed and not listed). The opened folder's
// failure is the error (`validate_component_location`, `server_folder_error`); roots and
// sub-folders that fail a check are left out.
base::Result<base::json::JsonValue> list_server_folders(const FolderParts& parts,
                                                        const std::optional<std::string>& path);

// Creates `name` (checked by `is_valid_folder_name` before) inside `parent`: through the
// opened, link-free parent with mode 0700 and a flushed parent, or in "/" with 0777 less the
// umask. The `CreatedServerFolder` reply; an existing entry gives "SERVER_FOLDER_EXISTS" 409
// and is left alone. The storage setting never changes.
base::Result<base::json::JsonValue> create_server_folder(
    const component_storage::StorageRecord& storage, std::string_view parent,
    std::string_view name);

// The 4 permits shared by both routes, for the whole process.
base::Permit& server_folder_permits();

// Runs `work` on the blocking pool holding one of `permits` (taken without waiting, else
// "SERVER_FOLDER_BUSY" 409), and waits at most `wait` on `clock` for its result: after that
// `timeout_code` 503 while the work runs on and only then returns its permit. Work that
// throws gives "STORAGE_UNAVAILABLE" 500. Test builds (KORVEL_TEST_HOOKS) let the work wait
// first for KORVEL_TEST_SERVER_FOLDER_DELAY_MS milliseconds, as a hanging mount would.
boost::asio::awaitable<base::Result<base::json::JsonValue>> run_folder_work(
    const base::Clock& clock, base::Permit& permits, std::chrono::steady_clock::duration wait,
    std::string_view timeout_code, std::function<base::Result<base::json::JsonValue>()> work);

}  // namespace korvel::server::server_folders
