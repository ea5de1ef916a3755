// `jobs.json` in the data directory: the job table as a record file, and what a start makes
// of it. The functions here block on the disk and take no lock of the caller's; the running
// server writes the file only through its job queue (queue.hpp), which orders the writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/clock.hpp"
#include "korvel/base/error.hpp"
#include "korvel/server/jobs/job_table.hpp"
#include "korvel/server/jobs/metadata.hpp"

namespace korvel::server::jobs {

inline constexpr std::string_view jobs_file = "jobs.json";
// The most job records `jobs.json` may hold at start ("METADATA_LIMIT" 503 above).
inline constexpr std::size_t max_stored_jobs = max_table_jobs;
// Jobs created this long ago or earlier are dropped at start.
inline constexpr std::uint64_t job_retention_seconds = 86400;

// `jobs.json` holds the stored records of the table's jobs as one pretty array in table order
// ("[]" when empty). Each job's record text is kept in the job and made again only when the
// job's `revision` moved past the kept one. `record_texts` takes those texts (the caller holds
// the lock that guards the table), and the texts are then written without it, piece by piece,
// so a table of many finished jobs costs the lock a pointer per job and the write no copy of
// the whole array.
using RecordTexts = std::vector<std::shared_ptr<const std::string>>;
RecordTexts record_texts(JobTable& jobs);
// The pieces of the array, in order: joined, they are the file's text.
std::vector<std::string_view> table_pieces(const RecordTexts& texts);

// Writes the records as one array: the running server through its job queue with the texts it
// took, start-up and tools with the table (the const form keeps nothing in the jobs).
base::Result<void> write_jobs(const std::filesystem::path& data_directory,
                              const RecordTexts& texts);
base::Result<void> write_jobs(const std::filesystem::path& data_directory, JobTable& jobs);
base::Result<void> write_jobs(const std::filesystem::path& data_directory, const JobTable& jobs);

// The stored jobs younger than a day, each marked as after a restart; none without a file.
// Nothing is written.
base::Result<std::vector<Metadata>> load_jobs(const std::filesystem::path& data_directory,
                                              const base::Clock& clock);
// The same, and whether the file needs writing again: it is missing, or a record was dropped
// or marked. A start that finds every record as it leaves it does not rewrite the table.
struct LoadedJobs {
  std::vector<Metadata> records;
  bool changed = true;
};
base::Result<LoadedJobs> load_jobs_for_start(const std::filesystem::path& data_directory,
                                             const base::Clock& clock);
// The same as the jobs of the table (as jobs_from_records makes them), for the start itself.
struct LoadedTable {
  JobTable jobs;
  bool changed = true;
};
// Gives a job rebuilt from its record the kind and priority its record spells (as
// jobs_from_records does).
void type_job_from_record(Job& job);
base::Result<LoadedTable> load_job_table_for_start(const std::filesystem::path& data_directory,
                                                   const base::Clock& clock);
// Keeps the records created less than a day before `now` (a future time counts as age 0)
// and marks each kept one as after a restart, in order.
std::vector<Metadata> restore_jobs_after_restart(std::vector<Metadata> stored, std::uint64_t now);

}  // namespace korvel::server::jobs
