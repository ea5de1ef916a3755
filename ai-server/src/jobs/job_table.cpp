#include "korvel/server/jobs/job_table.hpp"

#include <algorithm>

#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/server/jobs/memory.hpp"

namespace korvel::server::jobs {
namespace {

// From the newest end: ids are unique, and the jobs looked up most (running, queued, just
// finished) sit near it, while a full table holds a day of finished ones before them. The
// stream relays look a job up for every piece of its answer.
template <class Table>
auto* find_in(Table& jobs, std::string_view id) {
  const auto it = std::ranges::find_if(jobs.rbegin(), jobs.rend(),
                                       [id](const Job& job) { return job.metadata.id == id; });
  return it == jobs.rend() ? nullptr : &*it;
}

}  // namespace

Job* find_job(JobTable& jobs, std::string_view id) {
  return find_in(jobs, id);
}

const Job* find_job(const JobTable& jobs, std::string_view id) {
  return find_in(jobs, id);
}

bool engine_busy(const JobTable& jobs) {
  return std::ranges::any_of(jobs,
                             [](const Job& job) { return holds_engine(job.metadata.status); });
}

void announce_job_change(Job& job) {
  job.changes.announce();
}

StoredEvent::StoredEvent(base::json::JsonValue value) {
  const std::uint64_t size = value_size(value);
  entry_ = std::make_shared<const Entry>(Entry{std::move(value), {}, size, true});
}

StoredEvent StoredEvent::written(std::string text, std::uint64_t size) {
  StoredEvent event;
  event.entry_ = std::make_shared<const Entry>(Entry{{}, std::move(text), size, false});
  return event;
}

std::string StoredEvent::compact_text() const {
  return entry_->has_value ? base::json::write_json_compact(entry_->value) : entry_->text;
}

std::shared_ptr<const std::string> StoredEvent::shared_text() const {
  if (entry_->has_value)
    return std::make_shared<const std::string>(base::json::write_json_compact(entry_->value));
  // Owned by the entry: the text lives as long as a stream holds it.
  return std::shared_ptr<const std::string>(entry_, &entry_->text);
}

void append_job_event(Job& job, base::json::JsonValue event) {
  job.events.emplace_back(std::move(event));
  announce_job_change(job);
}

void type_job_from_record(Job& job) {
  job.kind =
      base::json::enum_from_spelling<JobKind>(job.metadata.kind).value_or(JobKind::inference);
  job.priority = base::json::enum_from_spelling<JobPriority>(job.metadata.priority)
                     .value_or(JobPriority::interactive);
}

JobTable jobs_from_records(std::vector<Metadata> records) {
  JobTable jobs;
  jobs.reserve(records.size());
  for (auto& record : records) {
    Job& job = jobs.emplace_back();
    job.metadata = std::move(record);
    type_job_from_record(job);
  }
  return jobs;
}

}  // namespace korvel::server::jobs
