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

// restore_jobs_after_restart over the records in place, for a list of records or of jobs:
// whether it dropped or changed a record.
template <class Element, class MetadataOf>
bool restore_in_place(std::vector<Element>& stored, std::uint64_t now, MetadataOf metadata_of) {
  bool changed = false;
  std::size_t kept = 0;
  for (std::size_t k = 0; k < stored.size(); ++k) {
    Metadata& job = metadata_of(stored[k]);
    const std::uint64_t age = job.created_at > now ? 0 : now - job.created_at;
    if (age >= job_retention_seconds) {
      changed = true;
      continue;
    }
    // What the restart's mark may change.
    const JobStatus status = job.status;
    const bool unavailable = job.result_unavailable.has_value();
    job = mark_job_after_restart(std::move(job), now);
    if (job.status != status || job.result_unavailable.has_value() != unavailable) changed = true;
    if (kept != k) stored[kept] = std::move(stored[k]);
    ++kept;
  }
  stored.erase(stored.begin() + static_cast<std::ptrdiff_t>(kept), stored.end());
  return changed;
}

Metadata& metadata_of_record(Metadata& record) {
  return record;
}

Metadata& metadata_of_job(Job& job) {
  return job.metadata;
}

// No record's text is shorter than this (its required keys alone are longer).
constexpr std::size_t min_record_bytes = 128;

// `jobs.json` read straight into the jobs a start makes of it, by the rules of
// parse_jobs_json. Room for every record the text can hold (up to one past the limit) is
// taken at once: the table is neither moved while it grows nor copied from a list of
// records, and room that is never written costs no memory.
base::json::JsonResult<JobTable> parse_job_table(std::string_view bytes) {
  base::json::TextReader in(bytes, base::json::ReadOptions{});
  JobTable jobs;
  jobs.reserve(std::min(max_stored_jobs + 1, bytes.size() / min_record_bytes));
  KORVEL_TRY(in.begin_array());
  while (KORVEL_TRY(in.next_element())) {
    Job& job = jobs.emplace_back();
    KORVEL_TRY(base::json::Codec<Metadata>::read(in, job.metadata));
  }
  KORVEL_TRY(in.finish());
  return jobs;
}

}  // namespace

base::Result<LoadedJobs> load_jobs_for_start(const std::filesystem::path& data_directory,
                                             const base::Clock& clock) {
  auto stored = KORVEL_TRY(storage::read_record_file<std::vector<Metadata>>(
      data_directory, jobs_file, &parse_jobs_json));
  if (!stored) return LoadedJobs{};
  if (stored->size() > max_stored_jobs) return base::fail("METADATA_LIMIT", 503);
  LoadedJobs loaded;
  loaded.changed = restore_in_place(*stored, base::unix_now(clock), &metadata_of_record);
  loaded.records = std::move(*stored);
  return loaded;
}

base::Result<LoadedTable> load_job_table_for_start(const std::filesystem::path& data_directory,
                                                   const base::Clock& clock) {
  auto stored =
      KORVEL_TRY(storage::read_record_file<JobTable>(data_directory, jobs_file, &parse_job_table));
  if (!stored) return LoadedTable{};
  if (stored->size() > max_stored_jobs) return base::fail("METADATA_LIMIT", 503);
  LoadedTable loaded;
  loaded.changed = restore_in_place(*stored, base::unix_now(clock), &metadata_of_job);
  for (Job& job : *stored)
    type_job_from_record(job);
  loaded.jobs = std::move(*stored);
  return loaded;
}

std::vector<Metadata> restore_jobs_after_restart(std::vector<Metadata> stored, std::uint64_t now) {
  restore_in_place(stored, now, &metadata_of_record);
  return stored;
}

}  // namespace korvel::server::jobs
