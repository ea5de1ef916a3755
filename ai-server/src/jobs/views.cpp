#include "korvel/server/jobs/views.hpp"

#include <optional>

#include "korvel/base/crypto/constant_time.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/http/host.hpp"

namespace korvel::server::jobs {
namespace {

using base::json::JsonValue;
using base::json::value_or_null;

// `end - start` when the condition holds and the end is not before the start.
std::optional<std::uint64_t> span(bool shown, std::uint64_t start, std::uint64_t end) {
  if (!shown || end < start) return std::nullopt;
  return end - start;
}

JsonValue result_info(const Job& job, std::uint64_t retention) {
  const Metadata& record = job.metadata;
  std::string state;
  JsonValue reason = nullptr;
  switch (record.status) {
    case JobStatus::queued:
    case JobStatus::loading:
    case JobStatus::running:
      state = "pending";
      break;
    case JobStatus::failed:
      state = "failed";
      reason = value_or_null(record.error);
      break;
    case JobStatus::cancelled:
      state = "not_produced";
      reason = value_or_null(record.error);
      break;
    case JobStatus::completed:
      if (job.result) {
        state = "available";
      } else {
        const auto& why = record.result_unavailable;
        state = !why                                  ? "unknown"
                : *why == "RESULT_EXPIRED"            ? "expired"
                : *why == "RESULT_LOST_AFTER_RESTART" ? "lost_after_restart"
                                                      : "unknown";
        reason = value_or_null(why);
      }
      break;
  }
  JsonValue expires_at = nullptr;
  if (state == "available" && record.completed_at) {
    const std::uint64_t done = *record.completed_at;
    expires_at = retention > UINT64_MAX - done ? UINT64_MAX : done + retention;
  }
  JsonValue info = JsonValue::object();
  info["state"] = state;
  info["reason"] = std::move(reason);
  info["expires_at"] = std::move(expires_at);
  return info;
}

JsonValue timings(const Metadata& record, std::uint64_t now) {
  const std::optional<std::uint64_t> observed =
      record.execution ? std::optional<std::uint64_t>(record.execution->observed_at) : std::nullopt;

  const std::uint64_t waiting_end = record.started_at.value_or(now);
  const auto waiting =
      span(record.started_at || record.status == JobStatus::queued, record.created_at, waiting_end);

  std::optional<std::uint64_t> loading;
  if (record.started_at) {
    loading = span(record.status == JobStatus::loading || record.execution.has_value(),
                   *record.started_at, observed.value_or(now));
  }

  std::optional<std::uint64_t> calculation;
  if (observed) {
    calculation = span(record.status == JobStatus::running || record.completed_at.has_value(),
                       *observed, record.completed_at.value_or(now));
  }

  JsonValue out = JsonValue::object();
  out["waiting_seconds"] = value_or_null(waiting);
  out["loading_seconds"] = value_or_null(loading);
  out["calculation_seconds"] = value_or_null(calculation);
  out["running_at"] = value_or_null(observed);
  return out;
}

}  // namespace

std::string job_receipt(std::string_view secret, std::string_view id) {
  return base::crypto::hmac_sha256_hex(secret, std::string("receipt:").append(id));
}

JsonValue accepted_body(const Metadata& job, std::string_view receipt) {
  JsonValue body = JsonValue::object();
  body["id"] = job.id;
  body["status"] = base::json::spelling(job.status);
  body["receipt"] = receipt;
  body["model_fingerprint"] = value_or_null(job.admission_model_fingerprint);
  body["context"] = value_or_null(job.admission_context);
  JsonValue links = JsonValue::object();
  links["self"] = "/api/v1/jobs/" + job.id;
  links["events"] = "/api/v1/jobs/" + job.id + "/events";
  body["links"] = std::move(links);
  return body;
}

JsonValue job_view(const Job& job, std::uint64_t now, std::uint64_t retention) {
  JsonValue view = job_record_to_value(job.metadata);
  view["result_info"] = result_info(job, retention);
  view["timings"] = timings(job.metadata, now);
  return view;
}

base::Result<void> check_job_access(const Metadata& job, const http::Auth& caller,
                                    const boost::beast::http::fields& headers) {
  const std::optional<std::string_view> receipt = base::http::header_text(headers, "x-job-receipt");
  if (caller.administrator) return {};
  if (caller.authenticated && caller.identity == job.owner) return {};
  if (receipt &&
      base::crypto::constant_time_eq(base::crypto::sha256_hex(*receipt), job.receipt_hash))
    return {};
  return base::fail("UNKNOWN_JOB", 404);
}

base::Result<Job*> find_visible_job(JobTable& jobs, std::string_view id, const http::Auth& caller,
                                    const boost::beast::http::fields& headers) {
  const JobTable& table = jobs;
  const Job* found = KORVEL_TRY(find_visible_job(table, id, caller, headers));
  return const_cast<Job*>(found);
}

base::Result<const Job*> find_visible_job(const JobTable& jobs, std::string_view id,
                                          const http::Auth& caller,
                                          const boost::beast::http::fields& headers) {
  const Job* found = find_job(jobs, id);
  if (found == nullptr) return base::fail("UNKNOWN_JOB", 404);
  KORVEL_TRY(check_job_access(found->metadata, caller, headers));
  return found;
}

}  // namespace korvel::server::jobs
