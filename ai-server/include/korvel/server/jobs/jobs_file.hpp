// `jobs.json` in the data directory: the job table as a record file, and what a start makes
// of it. The functions block on the disk and take no lock of the caller's; callers that keep
// the table in memory hold the main lock while they write it or stage it. Any thread.
//
// Writes of one file keep the order in which their tables were taken: a table is numbered
// when it is written out to bytes (under the main lock, which orders the tables), and a
// write of a table older than one already on disk is skipped, as the newer holds its change.
// So a table staged under the lock may be written after the lock is gone, concurrently with
// other work, without ever replacing a newer table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/clock.hpp"
#include "korvel/base/error.hpp"
#include "korvel/server/jobs/job_table.hpp"
#include "korvel/server/jobs/metadata.hpp"

namespace korvel::server::state {
class AppState;
}

namespace korvel::server::jobs {

inline constexpr std::string_view jobs_file = "jobs.json";
// The most job records `jobs.json` may hold at start ("METADATA_LIMIT" 503 above).
inline constexpr std::size_t max_stored_jobs = max_table_jobs;
// Jobs created this long ago or earlier are dropped at start.
inline constexpr std::uint64_t job_retention_seconds = 86400;

// The stored records of the table's jobs as one array in table order ("[]" when empty).
base::Result<void> write_jobs(const std::filesystem::path& data_directory, const JobTable& jobs);

// A table taken for a later write: its bytes and its place in the file's order.
struct StagedJobs {
  std::filesystem::path data_directory;
  std::uint64_t number = 0;
  std::string bytes;
};
// Takes the table as it stands (no I/O); the caller holds the main lock.
StagedJobs stage_jobs(const std::filesystem::path& data_directory, const JobTable& jobs);
// Writes a staged table unless a newer one of the same file is on disk already; blocks until
// the table, or a newer one, is stored.
base::Result<void> write_staged_jobs(const StagedJobs& staged);
// The state's table taken under the main lock and written after it is released, so readers
// of the table need not wait for the disk. Blocks; never call it with the main lock held.
base::Result<void> write_current_jobs(const state::AppState& state);

// The stored jobs younger than a day, each marked as after a restart; none without a file.
// Nothing is written.
base::Result<std::vector<Metadata>> load_jobs(const std::filesystem::path& data_directory,
                                              const base::Clock& clock);
// Keeps the records created less than a day before `now` (a future time counts as age 0)
// and marks each kept one as after a restart, in order.
std::vector<Metadata> restore_jobs_after_restart(std::vector<Metadata> stored, std::uint64_t now);

}  // namespace korvel::server::jobs
