#include "korvel/server/jobs/jobs_file.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "korvel/server/jobs/restart.hpp"
#include "korvel/server/state/app_state.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::jobs {

namespace {

// The order of the writes of one file.
struct WriteOrder {
  std::mutex staging;  // numbers the tables
  std::uint64_t staged = 0;
  std::mutex writing;  // one write of the file at a time
  std::uint64_t written = 0;
};

WriteOrder& write_order(const std::filesystem::path& data_directory) {
  // One per data directory for the life of the process: the order belongs to the file.
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::unique_ptr<WriteOrder>> orders;
  std::lock_guard lock(mutex);
  auto& order = orders[data_directory.lexically_normal()];
  if (!order) order = std::make_unique<WriteOrder>();
  return *order;
}

}  // namespace

StagedJobs stage_jobs(const std::filesystem::path& data_directory, const JobTable& jobs) {
  // Written straight from the table: a copy of every record per write would double the cost.
  base::json::TextWriter out(base::json::Layout::pretty);
  out.begin_array();
  for (const Job& job : jobs)
    base::json::Codec<Metadata>::write(out, job.metadata);
  out.end_array();
  WriteOrder& order = write_order(data_directory);
  std::lock_guard lock(order.staging);
  return StagedJobs{data_directory, ++order.staged, out.take()};
}

base::Result<void> write_staged_jobs(const StagedJobs& staged) {
  WriteOrder& order = write_order(staged.data_directory);
  std::lock_guard lock(order.writing);
  if (staged.number <= order.written) return {};
  KORVEL_TRY(storage::write_record_bytes(staged.data_directory, jobs_file, staged.bytes));
  order.written = staged.number;
  return {};
}

base::Result<void> write_current_jobs(const state::AppState& state) {
  StagedJobs staged;
  {
    auto records = state->records.lock();
    staged = stage_jobs(state.data_directory(), records->jobs);
  }
  return write_staged_jobs(staged);
}

base::Result<void> write_jobs(const std::filesystem::path& data_directory, const JobTable& jobs) {
  return write_staged_jobs(stage_jobs(data_directory, jobs));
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
