#include "korvel/server/jobs/admission.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/http/host.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/base/uuid.hpp"
#include "korvel/core/chat_request.hpp"
#include "korvel/core/validation.hpp"
#include "korvel/server/capability_knowledge/effective.hpp"
#include "korvel/server/catalog/platform_engine.hpp"
#include "korvel/server/catalog/rules.hpp"
#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/server/jobs/memory.hpp"
#include "korvel/server/jobs/views.hpp"
#include "korvel/server/reasoning/support.hpp"
#include "korvel/server/responses/translation.hpp"
#include "korvel/server/targets/identity.hpp"
#include "korvel/server/targets/profile_rules.hpp"
#include "korvel/server/targets/resolution.hpp"

namespace korvel::server::jobs {
namespace {

using base::json::find_member;
using base::json::JsonValue;
namespace beast_http = boost::beast::http;

constexpr std::string_view kFingerprintHeader = "x-korvel-model-fingerprint";
constexpr std::string_view kIdempotencyHeader = "idempotency-key";

// A rule's outcome with its refusal as the answer error.
template <class T>
base::Result<T> answer_error(std::expected<T, core::ValidationError> checked) {
  if (!checked) return std::unexpected(core::api_error_from_validation(checked.error()));
  return std::move(*checked);
}

// The raw value of the first header `name`, or none.
std::optional<std::string_view> header_value(const beast_http::fields& headers,
                                             std::string_view name) {
  const auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

// The Idempotency-Key, checked: 1 to 128 bytes of visible ASCII or tabs.
base::Result<std::optional<std::string_view>> idempotency_key(const beast_http::fields& headers) {
  const auto value = header_value(headers, kIdempotencyHeader);
  if (!value) return std::nullopt;
  if (value->empty() || value->size() > 128 || !base::http::visible_text(*value))
    return base::fail("INVALID_IDEMPOTENCY_KEY", 400);
  return value;
}

bool is_fingerprint(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool lists(const std::vector<std::string>& texts, std::string_view text) {
  return std::ranges::find(texts, text) != texts.end();
}

const std::string* text_member(const JsonValue& value, std::string_view key) {
  const JsonValue* found = find_member(value, key);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// The capability evidence a job is admitted on, from the target's knowledge.
JsonValue qualification_of(const JsonValue& knowledge) {
  JsonValue qualification = JsonValue::object();
  for (const char* key : {"evidence", "assertion_ids", "evidence_ids"})
    qualification[key] = base::json::member_or_null(knowledge, key);
  return qualification;
}

// What the model offer declares, for a target without knowledge.
base::Result<void> check_declared_capabilities(const catalog::Offer& model,
                                               const JsonValue& request) {
  if (const JsonValue* messages = find_member(request, "messages")) {
    if (base::json::write_json_compact(*messages).find("\"image_url\"") != std::string::npos &&
        !lists(model.capabilities, "vision"))
      return base::fail("VISION_UNAVAILABLE", 400);
  }
  if (find_member(request, "tools") != nullptr && !lists(model.capabilities, "tools"))
    return base::fail("CAPABILITY_UNAVAILABLE", 400);
  if (find_member(request, "response_format") != nullptr &&
      !lists(model.capabilities, "json_schema"))
    return base::fail("CAPABILITY_UNAVAILABLE", 400);
  return {};
}

// The oldest finished jobs that must leave for one more to fit the table, or none when
// active jobs fill it.
std::optional<std::vector<std::size_t>> jobs_to_drop(const JobTable& jobs) {
  std::vector<std::size_t> leaving;
  if (jobs.size() < max_table_jobs) return leaving;
  const std::size_t needed = jobs.size() - max_table_jobs + 1;
  while (leaving.size() < needed) {
    std::optional<std::size_t> oldest;
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      if (is_active(jobs[k].metadata.status) || std::ranges::find(leaving, k) != leaving.end())
        continue;
      if (!oldest || jobs[k].metadata.created_at < jobs[*oldest].metadata.created_at) oldest = k;
    }
    if (!oldest) return std::nullopt;
    leaving.push_back(*oldest);
  }
  std::ranges::sort(leaving);
  return leaving;
}

// A job appended to the table whose first write of `jobs.json` is still to be made.
struct Appended {
  JsonValue accepted;
  std::string id;
  std::vector<std::pair<std::size_t, Job>> dropped;  // the jobs that made room, by old place
};

// Takes out the jobs at `leaving` (ascending places) and appends `job`, marked as awaiting
// its write: the runner may start on it meanwhile.
Appended append_job(JobTable& jobs, Job job, const std::vector<std::size_t>& leaving,
                    JsonValue accepted) {
  Appended appended;
  appended.accepted = std::move(accepted);
  appended.id = job.metadata.id;
  for (auto it = leaving.rbegin(); it != leaving.rend(); ++it) {
    appended.dropped.emplace_back(*it, std::move(jobs[*it]));
    jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  job.awaiting_store = true;
  jobs.push_back(std::move(job));
  return appended;
}

// Writes the table that holds the appended job (taken now, so it holds it and anything newer),
// then confirms the job, or, when the write failed, puts the table back as admission found it
// (the job out again, the jobs that made room back in their places). Blocks on the write.
base::Result<JsonValue> store_appended(const state::AppState& state, Appended appended) {
  const auto written = write_current_jobs(state);
  auto records = state->records.lock();
  JobTable& jobs = records->jobs;
  if (written) {
    if (Job* job = find_job(jobs, appended.id)) {
      job->awaiting_store = false;
      announce_job_change(*job);  // the runner may be waiting for it
    }
    return std::move(appended.accepted);
  }
  if (const auto it = std::ranges::find_if(
          jobs, [&](const Job& job) { return job.metadata.id == appended.id; });
      it != jobs.end()) {
    // A runner that picked it sees it leave and drops the run.
    announce_job_change(*it);
    jobs.erase(it);
  }
  for (auto it = appended.dropped.rbegin(); it != appended.dropped.rend(); ++it) {
    const std::size_t place = std::min(it->first, jobs.size());
    jobs.insert(jobs.begin() + static_cast<std::ptrdiff_t>(place), std::move(it->second));
  }
  return std::unexpected(written.error());
}

// A submission that passed the checks made outside the main lock.
struct Prepared {
  JobPriority priority = JobPriority::interactive;
  JobApi api = JobApi::chat_completions;
  Submission submission;  // its request normalised
  std::optional<core::RequestMetadata> metadata;
  std::optional<std::string> expected;
  std::optional<std::string> idempotency_key;
  std::string submission_fingerprint;
  std::string normalised_text;
};

// Steps before the main lock is taken for good: either a prepared submission or, for an
// early repeat, the answer.
using Preparation = std::variant<Prepared, JsonValue>;

base::Result<Preparation> prepare(const state::AppState& state, const http::Auth& caller,
                                  const beast_http::fields& headers, Submission submission) {
  KORVEL_TRY(http::authorize_scope(caller, state, "inference"));
  const auto priority = base::json::enum_from_spelling<JobPriority>(submission.priority);
  const auto kind = base::json::enum_from_spelling<JobKind>(submission.kind);
  if (!priority || !kind) return base::fail("INVALID_JOB", 400);
  if (*kind == JobKind::test || *kind == JobKind::calibration)
    KORVEL_TRY(http::authorize_scope(caller, state, "configure"));
  if (*kind == JobKind::calibration) return base::fail("CALIBRATION_NOT_IMPLEMENTED", 503);

  Prepared prepared;
  prepared.priority = *priority;
  const base::json::JsonValue* client_metadata =
      submission.client_metadata ? &*submission.client_metadata : nullptr;
  prepared.metadata = KORVEL_TRY(answer_error(core::validate_request_metadata(client_metadata)));

  const auto expected = header_value(headers, kFingerprintHeader);
  if (expected && !base::http::visible_text(*expected))
    return base::fail("INVALID_MODEL_FINGERPRINT", 400);
  if (expected) prepared.expected = std::string(*expected);
  const std::string raw_text =
      KORVEL_TRY(raw_submission_text(submission, prepared.metadata, prepared.expected));
  {
    auto records = state->records.lock();
    prepared.submission_fingerprint = submission_digest(records->security.secret, raw_text);
    if (const auto key = KORVEL_TRY(idempotency_key(headers))) {
      const std::string digest =
          idempotency_digest(records->security.secret, caller.identity, *key);
      for (const Job& job : records->jobs) {
        const Metadata& m = job.metadata;
        if (m.owner == caller.identity && m.idempotency == digest &&
            m.submission_fingerprint == prepared.submission_fingerprint)
          return accepted_body(m, job_receipt(records->security.secret, m.id));
      }
    }
  }

  const auto api = base::json::enum_from_spelling<JobApi>(submission.api);
  if (!api || (*api == JobApi::responses_input_tokens && *kind != JobKind::count))
    return base::fail("UNSUPPORTED_API", 400);
  prepared.api = *api;
  switch (*api) {
    case JobApi::chat_completions:
      KORVEL_TRY(core::as_api_result(core::validate_chat_request(submission.request)));
      break;
    case JobApi::responses:
      submission.request = KORVEL_TRY(
          responses::translate_responses_request(state, caller, std::move(submission.request)));
      break;
    case JobApi::responses_input_tokens:
      submission.request = KORVEL_TRY(
          core::check_input_tokens_request(std::move(submission.request), [&](JsonValue body) {
            return responses::translate_responses_request(state, caller, std::move(body));
          }));
      break;
  }

  if (prepared.expected && !is_fingerprint(*prepared.expected))
    return base::fail("INVALID_MODEL_FINGERPRINT", 400);
  if (const auto key = KORVEL_TRY(idempotency_key(headers)))
    prepared.idempotency_key = std::string(*key);
  prepared.normalised_text =
      KORVEL_TRY(normalised_submission_text(submission.request, submission.priority,
                                            submission.kind, prepared.expected, prepared.metadata));
  prepared.submission = std::move(submission);
  return prepared;
}

// An appended job, or the answer of a repeat.
using Admitted = std::variant<Appended, JsonValue>;
// Where the submitting request runs, when there is one.
using Submitter = std::optional<boost::asio::any_io_executor>;

// The steps under the main lock, from the normalised fingerprint to the appended job.
base::Result<Admitted> admit_locked(const state::AppState& state, const http::Auth& caller,
                                    Prepared prepared, const Submitter& submitter) {
  JsonValue& request = prepared.submission.request;
  auto records = state->records.lock();
  JobTable& jobs = records->jobs;
  const std::string& secret = records->security.secret;
  const std::string fingerprint = submission_digest(secret, prepared.normalised_text);

  std::optional<std::string> idempotency;
  if (prepared.idempotency_key) {
    idempotency = idempotency_digest(secret, caller.identity, *prepared.idempotency_key);
    for (const Job& job : jobs) {
      const Metadata& m = job.metadata;
      if (m.owner != caller.identity || m.idempotency != idempotency) continue;
      if (m.fingerprint != fingerprint) return base::fail("IDEMPOTENCY_CONFLICT", 409);
      return Admitted(std::in_place_index<1>, accepted_body(m, job_receipt(secret, m.id)));
    }
  }

  if (records->maintenance) return base::fail("SERVER_MAINTENANCE", 503);
  if (records->storage_busy) return base::fail("COMPONENT_STORAGE_BUSY", 503);

  const core::Settings& settings = records->settings;
  std::size_t active = 0;
  std::size_t own = 0;
  for (const Job& job : jobs) {
    if (!is_active(job.metadata.status)) continue;
    ++active;
    if (job.metadata.owner == caller.identity) ++own;
  }
  const auto leaving = jobs_to_drop(jobs);
  if (active >= settings.max_queue || own >= settings.max_per_client || !leaving)
    return base::fail("QUEUE_FULL", 429);

  std::optional<std::uint32_t> window;
  if (const JsonValue* size = find_member(request, "context_window");
      size != nullptr && size->is_number_unsigned() &&
      size->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    window = static_cast<std::uint32_t>(size->get<std::uint64_t>());
  const std::string* model = text_member(request, "model");
  auto resolved = targets::resolve_execution_target(core_state::inventory(*records),
                                                    model != nullptr ? *model : "", window);
  if (!resolved && prepared.expected) return base::fail("MODEL_CONFIGURATION_CHANGED", 409);
  targets::ExecutionTarget target = KORVEL_TRY(std::move(resolved));

  const std::string model_fingerprint = targets::capability_identity(target);
  const JsonValue* translation = find_member(request, "_korvel_responses");
  const JsonValue* auto_context =
      translation != nullptr ? find_member(*translation, "auto_context") : nullptr;
  const capability_knowledge::RequestShape shape{
      translation != nullptr,
      auto_context != nullptr && auto_context->is_boolean() && auto_context->get<bool>()};
  KORVEL_TRY(reasoning::check_reasoning_effort(target.knowledge, request));
  KORVEL_TRY(capability_knowledge::check_request_capabilities(
      target.knowledge, target.profile.context, request, shape));
  if (prepared.api == JobApi::responses_input_tokens &&
      !capability_knowledge::request_matches_tested_profile(target.knowledge,
                                                            target.profile.context, request))
    return base::fail("COUNT_UNQUALIFIED", 400);
  if (target.knowledge)
    capability_knowledge::collect_request_assertions(*target.knowledge, request, shape);
  if (prepared.api != JobApi::chat_completions) {
    const std::string* translated =
        translation != nullptr ? text_member(*translation, "fingerprint") : nullptr;
    if (translated == nullptr || *translated != model_fingerprint)
      return base::fail("MODEL_CONFIGURATION_CHANGED", 409);
  }
  if (prepared.expected && *prepared.expected != model_fingerprint)
    return base::fail("MODEL_CONFIGURATION_CHANGED", 409);
  if (!target.knowledge) KORVEL_TRY(check_declared_capabilities(target.model, request));

  const std::uint64_t reservation = job_reservation(request, target);
  if (memory_estimate(jobs, reservation, *leaving) > settings.max_memory_bytes)
    return base::fail("QUEUE_FULL", 429);

  Job job;
  Metadata& m = job.metadata;
  m.id = base::new_uuid_text();
  std::optional<std::string> key_name;
  if (caller.authenticated && caller.identity.starts_with("key:")) {
    const auto client = records->security.clients.find(caller.identity.substr(4));
    if (client != records->security.clients.end()) key_name = client->second.name;
  }
  m.client_metadata =
      KORVEL_TRY(answer_error(core::resolve_provenance(key_name, prepared.metadata)));
  const std::string receipt = job_receipt(secret, m.id);
  m.receipt_hash = base::crypto::sha256_hex(receipt);
  if (target.knowledge) m.qualification = qualification_of(*target.knowledge);
  m.submission_fingerprint = std::move(prepared.submission_fingerprint);
  m.admission_context = target.profile.context;
  m.admission_model_fingerprint = model_fingerprint;
  m.owner = caller.identity;
  m.fingerprint = fingerprint;
  m.idempotency = std::move(idempotency);
  m.created_at = base::unix_now(state->clock);
  m.status = JobStatus::queued;
  m.model = target.model.id;
  m.engine = target.engine.id;
  m.profile_revision = target.profile.revision;
  m.priority = std::move(prepared.submission.priority);
  m.kind = std::move(prepared.submission.kind);
  job.target = std::move(target);
  job.request = std::move(request);
  job.reserved_bytes = reservation;
  job.submitter = submitter;
  JsonValue accepted = accepted_body(m, receipt);
  Admitted admitted(std::in_place_index<0>,
                    append_job(jobs, std::move(job), *leaving, std::move(accepted)));
  state->job_signal.notify();
  return admitted;
}

// Admits under the main lock; `jobs.json` is written after the lock is released, so the runner
// can start on the job while the write is on its way to the disk. The answer, and with it
// every token a client sees, waits for the write.
base::Result<Admitted> admit(const state::AppState& state, const http::Auth& caller,
                             const beast_http::fields& headers, Submission submission,
                             const Submitter& submitter) {
  Preparation prepared = KORVEL_TRY(prepare(state, caller, headers, std::move(submission)));
  if (auto* repeat = std::get_if<JsonValue>(&prepared))
    return Admitted(std::in_place_index<1>, std::move(*repeat));
  return admit_locked(state, caller, std::get<Prepared>(std::move(prepared)), submitter);
}

base::Result<JsonValue> store_admitted(const state::AppState& state, Admitted admitted) {
  if (auto* repeat = std::get_if<JsonValue>(&admitted)) return std::move(*repeat);
  return store_appended(state, std::get<Appended>(std::move(admitted)));
}

base::Result<JsonValue> submit_from(const state::AppState& state, const http::Auth& caller,
                                    const beast_http::fields& headers, Submission submission,
                                    const Submitter& submitter) {
  auto admitted = KORVEL_TRY(admit(state, caller, headers, std::move(submission), submitter));
  return store_admitted(state, std::move(admitted));
}

}  // namespace

std::string submission_digest(std::string_view secret, std::string_view text) {
  return base::crypto::hmac_sha256_hex(secret, text);
}

std::string idempotency_digest(std::string_view secret, std::string_view identity,
                               std::string_view key) {
  std::string text(identity);
  text.append(":").append(key);
  return base::crypto::hmac_sha256_hex(secret, text);
}

namespace {

// Client metadata as checked, without its absent keys; "STORAGE_UNAVAILABLE" when its text
// cannot be written as JSON.
base::Result<void> write_metadata(base::json::TextWriter& out,
                                  const core::RequestMetadata& metadata) {
  if (metadata.application && !base::is_valid_utf8(*metadata.application))
    return base::fail("STORAGE_UNAVAILABLE", 500);
  out.key("client_metadata");
  base::json::Codec<RequestMetadata>::write(
      out, RequestMetadata{metadata.application, metadata.category});
  return {};
}

base::Result<std::string> checked_text(base::json::TextWriter& out) {
  std::string text = out.take();
  if (!base::is_valid_utf8(text)) return base::fail("INVALID_REQUEST", 400);
  return text;
}

}  // namespace

base::Result<std::string> raw_submission_text(const Submission& submission,
                                              const std::optional<core::RequestMetadata>& metadata,
                                              const std::optional<std::string>& expected) {
  base::json::TextWriter out(base::json::Layout::compact);
  out.begin_object();
  out.key("api");
  out.string(submission.api);
  out.key("request");
  out.value(submission.request);
  out.key("priority");
  out.string(submission.priority);
  out.key("kind");
  out.string(submission.kind);
  if (metadata) KORVEL_TRY(write_metadata(out, *metadata));
  if (expected) {
    out.key("expected_model_fingerprint");
    out.string(*expected);
  }
  out.end_object();
  return checked_text(out);
}

base::Result<std::string> normalised_submission_text(
    const JsonValue& request, std::string_view priority, std::string_view kind,
    const std::optional<std::string>& expected,
    const std::optional<core::RequestMetadata>& metadata) {
  base::json::TextWriter out(base::json::Layout::compact);
  out.begin_object();
  out.key("request");
  out.value(request);
  out.key("priority");
  out.string(priority);
  out.key("kind");
  out.string(kind);
  if (expected) {
    out.key("expected_model_fingerprint");
    out.string(*expected);
  }
  if (metadata) KORVEL_TRY(write_metadata(out, *metadata));
  out.end_object();
  return checked_text(out);
}

boost::asio::awaitable<base::Result<JsonValue>> submit_inference(const state::AppState& state,
                                                                 const http::Auth& caller,
                                                                 const beast_http::fields& headers,
                                                                 Submission submission) {
  auto& pool = base::blocking_pool();
  const Submitter submitter = co_await boost::asio::this_coro::executor;
  // A chat request is checked and admitted on the caller's thread, with no I/O: only the
  // write goes to the pool, after the runner has been woken. Translation may read attached
  // files from the file store, so the other interfaces block like the write.
  if (submission.api != "chat_completions") {
    co_return co_await base::run_blocking(pool, [&] {
      return submit_from(state, caller, headers, std::move(submission), submitter);
    });
  }
  auto admitted = KORVEL_CO_TRY(admit(state, caller, headers, std::move(submission), submitter));
  co_return co_await base::run_blocking(pool,
                                        [&] { return store_admitted(state, std::move(admitted)); });
}

base::Result<JsonValue> submit_inference_now(const state::AppState& state, const http::Auth& caller,
                                             const beast_http::fields& headers,
                                             Submission submission) {
  return submit_from(state, caller, headers, std::move(submission), std::nullopt);
}

void add_model_fingerprint_header(base::http::Response& response, const JsonValue& fingerprint) {
  if (!fingerprint.is_string()) return;
  const std::string& text = fingerprint.get_ref<const std::string&>();
  if (!base::http::visible_text(text)) return;
  response.headers.set(kFingerprintHeader, text);
}

}  // namespace korvel::server::jobs
