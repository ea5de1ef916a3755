#include "korvel/server/jobs/jobs_file.hpp"

#include <functional>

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

// The array of the elements' texts, in order.
template <class Texts, class Text>
std::string array_text(const Texts& texts, Text text_of) {
  if (texts.empty()) return "[]";
  std::size_t size = 4;
  for (const auto& element : texts)
    size += text_of(element).size() + 4;
  std::string text;
  text.reserve(size);
  text.push_back('[');
  bool first = true;
  for (const auto& element : texts) {
    if (!first) text.push_back(',');
    first = false;
    text.append("\n  ");
    text.append(text_of(element));
  }
  text.append("\n]");
  return text;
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

std::string table_text(const RecordTexts& texts) {
  return array_text(texts, [](const auto& text) -> const std::string& { return *text; });
}

std::string table_text(JobTable& jobs) {
  return table_text(record_texts(jobs));
}

std::string table_text(const JobTable& jobs) {
  std::vector<std::string> texts;
  texts.reserve(jobs.size());
  for (const Job& job : jobs)
    texts.push_back(element_text(job.metadata));
  return array_text(texts, [](const std::string& text) -> const std::string& { return text; });
}

base::Result<void> write_jobs(const std::filesystem::path& data_directory, JobTable& jobs) {
  return storage::write_record_bytes(data_directory, jobs_file, table_text(jobs));
}

base::Result<void> write_jobs(const std::filesystem::path& data_directory, const JobTable& jobs) {
  return storage::write_record_bytes(data_directory, jobs_file, table_text(jobs));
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
