#include "korvel/server/jobs/jobs_file.hpp"

#include "korvel/server/jobs/restart.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::jobs {

base::Result<void> write_jobs(const std::filesystem::path& data_directory, const JobTable& jobs) {
  // Written straight from the table: a copy of every record per write would double the cost.
  base::json::TextWriter out(base::json::Layout::pretty);
  out.begin_array();
  for (const Job& job : jobs)
    base::json::Codec<Metadata>::write(out, job.metadata);
  out.end_array();
  return storage::write_record_bytes(data_directory, jobs_file, out.take());
}

base::Result<std::vector<Metadata>> load_jobs(const std::filesystem::path& data_directory,
                                              const base::Clock& clock) {
  auto stored = KORVEL_TRY(storage::read_record_file<std::vector<Metadata>>(
      data_directory, jobs_file, &parse_jobs_json));
  if (!stored) return std::vector<Metadata>{};
  if (stored->size() > max_stored_jobs) return base::fail("METADATA_LIMIT", 503);
  return restore_jobs_after_restart(std::move(*stored), base::unix_now(clock));
}

std::vector<Metadata> restore_jobs_after_restart(std::vector<Metadata> stored, std::uint64_t now) {
  std::vector<Metadata> kept;
  kept.reserve(stored.size());
  for (auto& job : stored) {
    const std::uint64_t age = job.created_at > now ? 0 : now - job.created_at;
    if (age >= job_retention_seconds) continue;
    kept.push_back(mark_job_after_restart(std::move(job), now));
  }
  return kept;
}

}  // namespace korvel::server::jobs
