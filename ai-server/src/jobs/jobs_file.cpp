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
  nested.reserve(alone.size() + alone.size() / 16);
  for (const char c : alone) {
    nested.push_back(c);
    // Texts are written escaped: every line break in the text is the layout's own.
    if (c == '\n') nested.append("  ");
  }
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
