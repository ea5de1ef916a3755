// Engines left running by a server that ended without stopping them (killed, say). Each engine
// is started with SIGKILL as its death signal, so normally the kernel ends it with its server;
// what still survives is found at the next start through the pid file that `start_engine`
// writes beside the key file, and stopped with its process group.
//
// A pid file is only a hint: the pid may belong to someone else by now. A process is taken for
// our engine only while it still holds its pid, its executable (/proc/<pid>/exe, compared by
// file identity) is the program of an installed engine and its command line names our key file
// after "--api-key-file"; anything else is left alone. When the engine itself is gone (the
// kernel ended it with its server) but what it forked lives on in its process group, a member
// that passes the same look stands for the group. A pid file that is not a regular file of its
// own (a symbolic link, say), is over 32 bytes or is not a decimal pid above 1 followed by a
// line break names nothing.
//
// Free functions; each blocks the calling thread (file writes with their syncs, the wait for the
// stopped engine's end) and may be called from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/component_storage/storage_record.hpp"

namespace korvel::server::engine {

// The key file of the engine of a data directory: "engine-keys/engine.key".
std::filesystem::path engine_key_file(const std::filesystem::path& data_directory);

// Writes "<pid>\n" to the pid file beside `key_file` through the atomic write (mode 0600), on
// the blocking pool. Storage errors.
boost::asio::awaitable<base::Result<void>> record_engine_pid(std::filesystem::path key_file,
                                                             pid_t pid);

// Stops the engine that the pid file beside `key_file` names, when it is one started with that
// key file from one of `programs`, or what is left of its group (see above): SIGKILL to the
// group and to the process found, then a wait of up to 5 seconds for that process's end. True
// when one was found and signalled. Never fails: whatever cannot be read or checked counts as
// not ours.
bool stop_orphaned_engine(const std::filesystem::path& key_file,
                          std::span<const std::filesystem::path> programs);

// The same for the data directory of `storage` and the programs of the `installed` engines.
// Call at start, under the instance lock, before anything starts an engine and before the key
// folder is cleared.
bool stop_orphaned_engine(const std::vector<catalog::Offer>& installed,
                          const component_storage::StorageRecord& storage);

}  // namespace korvel::server::engine
