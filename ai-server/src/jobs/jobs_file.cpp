#include "korvel/server/jobs/jobs_file.hpp"

#include "korvel/server/jobs/restart.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::jobs {
namespace {

// One record as it stands inside the table's array: its own pretty text one level deeper.
std::string element_text(const Metadata& record) {
  base::json::TextWriter out(base::json::Layout::pretty);
  base::json::Codec<Metadata>::write(out, record);
  std::string alone = out.take();
  std::string nested;
  nested.reserve(alone.size() + alone.size() / 8);
  // Texts are written escaped: every line break in the text is the layout's own.
  std::size_t from = 0;
  for (std::size_t at; (at = alone.find('\n', from)) != std::string::npos; from = at + 1) {
    nested.append(alone, from, at + 1 - from);
    nested.append("  ");
  }
  nested.append(alone, from);
  return nested;
}

}  // namespace

RecordTexts record_texts(JobTable& jobs) {
  RecordTexts texts;
  texts.reserve(jobs.size());
  for (Job& job : jobs) {
    if (job.stored_revision != job.revision || !job.stored_text) {
      job.stored_text = std::make_shared<const std::string>(element_text(job.metadata));
      job.stored_revision = job.revision;
    }
    texts.push_back(job.stored_text);
  }
  return texts;
}

std::vector<std::string_view> table_pieces(const RecordTexts& texts) {
  if (texts.empty()) return {"[]"};
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * texts.size() + 1);
  for (std::size_t k = 0; k < texts.size(); ++k) {
    pieces.emplace_back(k == 0 ? "[\n  " : ",\n  ");
    pieces.emplace_back(*texts[k]);
  }
  pieces.emplace_back("\n]");
  return pieces;
}

base::Result<void> write_jobs(const std::filesystem::path& data_directory,
                              const RecordTexts& texts) {
  return storage::write_record_pieces(data_directory, jobs_file, table_pieces(texts));
}

base::Result<void> write_jobs(const std::filesystem::path& data_directory, JobTable& jobs) {
  return write_jobs(data_directory, record_texts(jobs));
}

base::Result<void> write_jobs(const std::filesystem::path& data_directory, const JobTable& jobs) {
  RecordTexts texts;
  texts.reserve(jobs.size());
  for (const Job& job : jobs)
    texts.push_back(std::make_shared<const std::string>(element_text(job.metadata)));
  return write_jobs(data_directory, texts);
}

base::Result<std::vector<Metadata>> load_jobs(const std::filesystem::path& data_directory,
                                              const base::Clock& clock) {
  auto loaded = KORVEL_TRY(load_jobs_for_start(data_directory, clock));
  return std::move(loaded.records);
}

namespace {

// restore_jobs_after_restart, and whether it dropped or changed a record.
LoadedJobs restore_for_start(std::vector<Metadata> stored, std::uint64_t now) {
  LoadedJobs loaded;
  loaded.changed = false;
  loaded.records.reserve(stored.size());
  for (auto& job : stored) {
    const std::uint64_t age = job.created_at > now ? 0 : now - job.created_at;
    if (age >= job_retention_seconds) {
      loaded.changed = true;
      continue;
    }
    // What the restart's mark may change.
    const JobStatus status = job.status;
    const bool unavailable = job.result_unavailable.has_value();
    loaded.records.push_back(mark_job_after_restart(std::move(job), now));
    const Metadata& kept = loaded.records.back();
    if (kept.status != status || kept.result_unavailable.has_value() != unavailable)
      loaded.changed = true;
  }
  return loaded;
}

}  // namespace

base::Result<LoadedJobs> load_jobs_for_start(const std::filesystem::path& data_directory,
                                             const base::Clock& clock) {
  auto stored = KORVEL_TRY(storage::read_record_file<std::vector<Metadata>>(
      data_directory, jobs_file, &parse_jobs_json));
  if (!stored) return LoadedJobs{};
  if (stored->size() > max_stored_jobs) return base::fail("METADATA_LIMIT", 503);
  return restore_for_start(std::move(*stored), base::unix_now(clock));
}

std::vector<Metadata> restore_jobs_after_restart(std::vector<Metadata> stored, std::uint64_t now) {
  return restore_for_start(std::move(stored), now).records;
}

}  // namespace korvel::server::jobs
