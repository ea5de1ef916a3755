// The start-up loaders: each turns one record file of the data directory into the value the
// application state starts with. Only an absent file falls back to a default; a file that is
// present but unreadable, corrupt or out of range is an error and stops the start (the file
// is left as it is). They run once, on the start-up thread, before any task exists; they
// block on the file system.
#pragma once

#include <cstdint>
#include <vector>

#include "korvel/base/clock.hpp"
#include "korvel/base/error.hpp"
#include "korvel/core/settings.hpp"
#include "korvel/server/engine/profile.hpp"
#include "korvel/server/jobs/metadata.hpp"
#include "korvel/server/security/records.hpp"
#include "korvel/server/storage/storage_record.hpp"

namespace korvel::server::state {

// The most job records `jobs.json` may hold at start ("METADATA_LIMIT" 503 above).
inline constexpr std::size_t max_stored_jobs = 20000;
// Jobs created this long ago or earlier are dropped at start.
inline constexpr std::uint64_t job_retention_seconds = 86400;

// The stored settings (defaults when there is no file), checked and written back so the
// file always holds every key in order.
base::Result<core::Settings> load_settings_or_default(const storage::StorageRecord& storage);
// The stored security record (a fresh one with a new secret when there is no file), written
// back in either case.
base::Result<security::Security> load_security_or_default(const storage::StorageRecord& storage);
// The stored profiles, empty when there is no file. Nothing is written.
base::Result<engine::Profiles> load_profiles(const storage::StorageRecord& storage);
// The stored jobs younger than a day, each marked as after a restart. Nothing is written.
base::Result<std::vector<jobs::Metadata>> load_jobs(const storage::StorageRecord& storage,
                                                    const base::Clock& clock);
// Keeps the records created less than a day before `now` (a future time counts as age 0)
// and marks each kept one as after a restart, in order.
std::vector<jobs::Metadata> restore_jobs_after_restart(std::vector<jobs::Metadata> stored,
                                                       std::uint64_t now);

}  // namespace korvel::server::state
