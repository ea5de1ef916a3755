/*
 * Turns a submission into a queued job and answers with its receipt. prepare makes the checks that
 * can run without holding the main lock throughout and answers an exact repeat early; admit_locked
 * then settles repeats, limits, target, capabilities and memory under one hold of the lock and
 * appends the job. The lock is released while the table is written, and settle_appended afterwards
 * confirms the job or undoes the append, so a new job's receipt goes out only once its write
 * succeeded. submit_inference awaits that write, submit_inference_now blocks for it.
 */
#include "korvel/server/jobs/admission.hpp"

#include <algorithm>
#include <iterator>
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
#include "korvel/server/jobs/memory.hpp"
#include "korvel/server/jobs/outcomes.hpp"
#include "korvel/server/jobs/views.hpp"
#include "korvel/server/reasoning/support.hpp"
#include "korvel/server/targets/identity.hpp"
#include "korvel/server/targets/resolution.hpp"

namespace korvel::server::jobs {
namespace {

using base::json::find_member;
using base::json::JsonValue;
namespace beast_http = boost::beast::http;

// Beast compares field names without regard to case, so the lower-case spelling finds the header
// however the client wrote it.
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
  // The view points into `headers`, so values that must live longer are copied, as prepare does
  // for the fingerprint and the key.
  const auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

// The Idempotency-Key, checked: 1 to 128 bytes of visible ASCII or tabs.
base::Result<std::optional<std::string_view>> idempotency_key(const beast_http::fields& headers) {
  const auto value = header_value(headers, kIdempotencyHeader);
  // No header means a submission without repeat detection; a header that is present but empty is
  // refused.
  if (!value) return std::nullopt;
  if (value->empty() || value->size() > 128 || !base::http::visible_text(*value))
    return base::fail("INVALID_IDEMPOTENCY_KEY", 400);
  return value;
}

bool is_fingerprint(std::string_view text) {
  // The length and alphabet of a SHA-256 in lower-case hex; an upper-case digit is refused.
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool lists(const std::vector<std::string>& texts, std::string_view text) {
  return std::ranges::find(texts, text) != texts.end();
}

// Null both for an absent member and for one that is not a string. The pointer refers into `value`
// and ends with it.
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
    // Searches the compact text, so the part may sit at any depth. It matches a key or a whole
    // string equal to image_url; a mention in quotes inside longer text does not match, as its
    // quotes are written escaped.
    if (base::json::write_json_compact(*messages).find("\"image_url\"") != std::string::npos &&
        !lists(model.capabilities, "vision"))
      return base::fail("VISION_UNAVAILABLE", 400);
  }
  // Presence alone decides: an empty list of tools still needs the capability.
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
  // Room for the new job is the added one: with a bound of 100 and 102 jobs in the table, three
  // must leave so that 99 and the new one make 100.
  const std::size_t needed = jobs.size() - max_table_jobs + 1;
  while (leaving.size() < needed) {
    // Each pass picks one more finished job not yet chosen. With equal creation times the earlier
    // place wins, because the comparison is strict.
    std::optional<std::size_t> oldest;
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      if (is_active(jobs[k].metadata.status) || std::ranges::find(leaving, k) != leaving.end())
        continue;
      if (!oldest || jobs[k].metadata.created_at < jobs[*oldest].metadata.created_at) oldest = k;
    }
    if (!oldest) return std::nullopt;
    leaving.push_back(*oldest);
  }
  // append_job relies on ascending places.
  std::ranges::sort(leaving);
  return leaving;
}

// Makes room in the memory estimate for a new reservation: the results of finished jobs
// leave first, those completed longest ago before the others, as if they had expired; then,
// while that is not room enough, the records of finished jobs, the oldest first, as at the
// table's bound (added to `leaving`, which the append takes out). Only when the active work
// with the new job fits once every finished job has gone; otherwise nothing is released and
// "QUEUE_FULL" is answered, or "REQUEST_MEMORY_LIMIT" 413 when the new job would not fit even
// in an empty table.
base::Result<void> fit_memory(const JobQueue::Held& held, std::uint64_t reservation,
                              std::vector<std::size_t>& leaving, std::uint64_t limit) {
  JobTable& jobs = held.jobs();
  std::uint64_t estimate = memory_estimate(jobs, reservation, leaving);
  if (estimate <= limit) return {};
  // Tested before the queue's own bound, so a job that could not fit in an empty table gets 413
  // and not a 429, which would suggest trying again later.
  if (memory_estimate({}, reservation) > limit) return base::fail("REQUEST_MEMORY_LIMIT", 413);
  // Decided before anything is released. Once past it, removing finished jobs is enough to reach
  // the limit, which is why the function can end without comparing again.
  if (active_memory_estimate(jobs, reservation, leaving) > limit)
    return base::fail("QUEUE_FULL", 429);
  std::vector<std::size_t> finished;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    if (!is_active(jobs[k].metadata.status) && std::ranges::find(leaving, k) == leaving.end())
      finished.push_back(k);
  }
  // Jobs whose reservation is already zero have no result to give up, so they are left for the
  // second pass.
  std::vector<std::size_t> retained;
  std::ranges::copy_if(finished, std::back_inserter(retained),
                       [&](std::size_t k) { return jobs[k].reserved_bytes > 0; });
  std::ranges::stable_sort(retained, {}, [&](std::size_t k) {
    // A finished job without a completion time is ranked by its creation time; the stable sort
    // keeps table order among equals.
    return jobs[k].metadata.completed_at.value_or(jobs[k].metadata.created_at);
  });
  for (const std::size_t k : retained) {
    if (estimate <= limit) break;
    // The subtraction is capped so the unsigned estimate cannot wrap. With an estimate of 900, a
    // limit of 600 and results of 200 each, it falls to 700 and then 500, and the third result
    // stays.
    estimate -= std::min(estimate, jobs[k].reserved_bytes);
    release_result(jobs[k]);
    // Part of this admission's write: should it fail, the released results stay released.
    ++jobs[k].revision;
    announce_job_change(jobs[k]);
    held.appended();
  }
  if (estimate <= limit) return {};
  std::ranges::stable_sort(finished, {},
                           [&](std::size_t k) { return jobs[k].metadata.created_at; });
  // Covers the jobs released above as well, since their records still count. Nothing is erased
  // here: the places are handed to append_job.
  for (const std::size_t k : finished) {
    if (estimate <= limit) break;
    estimate -= std::min(estimate, job_record_bytes);
    leaving.push_back(k);
  }
  // The places added here are in order of age and mixed with those from jobs_to_drop, while
  // append_job needs them ascending.
  std::ranges::sort(leaving);
  return {};
}

// A job appended to the table whose first write of `jobs.json` is still to be made.
struct Appended {
  // The answer for the client, held back until the write is known to have succeeded.
  JsonValue accepted;
  std::string id;
  // The change number of the append, which tells the queue's stored calls which write to wait for.
  std::uint64_t change = 0;
  std::vector<std::pair<std::size_t, Job>> dropped;  // the jobs that made room, by old place
};

// Takes out the jobs at `leaving` (ascending places) and appends `job`, marked as awaiting
// its write: the runner may start on it meanwhile.
Appended append_job(const JobQueue::Held& held, Job job, const std::vector<std::size_t>& leaving,
                    JsonValue accepted) {
  JobTable& jobs = held.jobs();
  Appended appended;
  appended.accepted = std::move(accepted);
  appended.id = job.metadata.id;
  // From the highest place down, so an erase does not shift the places still to come. For places 1
  // and 3, job 3 goes first and `dropped` lists 3, then 1.
  for (auto it = leaving.rbegin(); it != leaving.rend(); ++it) {
    appended.dropped.emplace_back(*it, std::move(jobs[*it]));
    jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  job.awaiting_store = true;
  jobs.push_back(std::move(job));
  appended.change = held.appended();
  return appended;
}

// Once the write of the table that holds the appended job is done: confirms the job, or,
// when the write failed, puts the table back as admission found it (the job out again, the
// jobs that made room back in their places).
base::Result<JsonValue> settle_appended(JobQueue& queue, Appended appended,
                                        const base::Result<void>& written) {
  // The lock was free during the write, so the table may have changed: the job is looked up by id,
  // not by place.
  const auto held = queue.lock();
  JobTable& jobs = held.jobs();
  if (written) {
    // The job may have left the table meanwhile; the write succeeded all the same, so the client
    // still gets its answer.
    if (Job* job = find_job(jobs, appended.id)) {
      job->awaiting_store = false;
      job->control.announce();  // the runner may be waiting for it
    }
    return std::move(appended.accepted);
  }
  if (const auto it = std::ranges::find_if(
          jobs, [&](const Job& job) { return job.metadata.id == appended.id; });
      it != jobs.end()) {
    // A runner that picked it sees it leave and drops the run.
    it->control.announce();
    // Both announcements must precede the erase, which invalidates `it`.
    announce_job_change(*it);
    jobs.erase(it);
  }
  // Walks `dropped` backwards, thus from the lowest place up, so each job returns to its old
  // index: 1 first, then 3. If the table has shrunk meanwhile, the place is capped at its end.
  for (auto it = appended.dropped.rbegin(); it != appended.dropped.rend(); ++it) {
    const std::size_t place = std::min(it->first, jobs.size());
    jobs.insert(jobs.begin() + static_cast<std::ptrdiff_t>(place), std::move(it->second));
  }
  // Counts the restored table as a further change.
  held.appended();
  return std::unexpected(written.error());
}

// A submission that passed the checks made outside the main lock.
struct Prepared {
  JobApi api = JobApi::chat_completions;
  JobPriority priority = JobPriority::interactive;
  JobKind kind = JobKind::inference;
  AdaptedRequest adapted;  // its request normalised
  std::optional<core::RequestMetadata> metadata;
  std::optional<std::string> expected;
  std::optional<std::string> idempotency_key;
  // Digest of the request as submitted. It is stored with the job, so prepare can recognise an
  // exact repeat before any adapter runs.
  std::string submission_fingerprint;
  // The adapted request as text. Its digest needs the secret and is made in admit_locked, where it
  // separates a repeat from a conflict.
  std::string normalised_text;
};

// Steps before the main lock is taken for good: either a prepared submission or, for an
// early repeat, the answer.
using Preparation = std::variant<Prepared, JsonValue>;

// The request as its interface's adapter makes it; the chat completions are this module's
// own.
base::Result<AdaptedRequest> adapt(const JobQueue& queue, JobApi api, JobKind kind,
                                   const http::Auth& caller, JsonValue request) {
  switch (api) {
    case JobApi::chat_completions:
      KORVEL_TRY(core::as_api_result(core::validate_chat_request(request)));
      return AdaptedRequest{std::move(request), targets::ChatInterface{}, nullptr};
    case JobApi::responses:
      // An adapter that was not set falls through to the common "UNSUPPORTED_API".
      if (queue.adapters().responses) return queue.adapters().responses(caller, std::move(request));
      break;
    case JobApi::responses_input_tokens:
      // Counting input tokens is accepted as a count job alone; other kinds are refused even when
      // the adapter is there.
      if (kind == JobKind::count && queue.adapters().responses_input_tokens)
        return queue.adapters().responses_input_tokens(caller, std::move(request));
      break;
  }
  return base::fail("UNSUPPORTED_API", 400);
}

base::Result<Preparation> prepare(JobQueue& queue, const http::Auth& caller,
                                  const beast_http::fields& headers, Submission submission) {
  // The order of the checks below decides which error a client with several mistakes sees,
  // starting with its missing right to submit.
  const auto front = queue.core().snapshot();
  KORVEL_TRY(http::authorize_scope(caller, *front, "inference"));
  // Empty when the body named a priority or kind that has no known spelling.
  if (!submission.priority || !submission.kind) return base::fail("INVALID_JOB", 400);
  // These kinds need the "configure" scope on top of "inference". Calibration is refused after
  // this, so a caller without the scope gets the scope's error.
  if (*submission.kind == JobKind::test || *submission.kind == JobKind::calibration)
    KORVEL_TRY(http::authorize_scope(caller, *front, "configure"));
  if (*submission.kind == JobKind::calibration)
    return base::fail("CALIBRATION_NOT_IMPLEMENTED", 503);

  Prepared prepared;
  prepared.priority = *submission.priority;
  prepared.kind = *submission.kind;
  const base::json::JsonValue* client_metadata =
      submission.client_metadata ? &*submission.client_metadata : nullptr;
  prepared.metadata = KORVEL_TRY(answer_error(core::validate_request_metadata(client_metadata)));

  const auto expected = header_value(headers, kFingerprintHeader);
  if (expected && !base::http::visible_text(*expected))
    return base::fail("INVALID_MODEL_FINGERPRINT", 400);
  if (expected) prepared.expected = std::string(*expected);
  const auto key = KORVEL_TRY(idempotency_key(headers));
  // A submission in a format the server does not know cannot repeat an admitted one.
  if (!submission.api) return base::fail("UNSUPPORTED_API", 400);
  // Must be built before the request is moved into the adapter below.
  const std::string raw_text =
      KORVEL_TRY(raw_submission_text(submission, prepared.metadata, prepared.expected));
  {
    // Held for this lookup only: the adapter that follows may read files and must not keep the
    // queue waiting.
    const auto held = queue.lock();
    const std::string& secret = held.records().security.secret;
    prepared.submission_fingerprint = submission_digest(secret, raw_text);
    if (key) {
      const std::string digest = idempotency_digest(secret, caller.identity, *key);
      for (const Job& job : held.jobs()) {
        const Metadata& m = job.metadata;
        // An exact repeat has the same owner, key and raw text. The same key with other text is
        // not yet a conflict, since the normalised requests may still be equal; admit_locked
        // decides that.
        if (m.owner == caller.identity && m.idempotency == digest &&
            m.submission_fingerprint == prepared.submission_fingerprint)
          return accepted_body(m, job_receipt(secret, m.id));
      }
    }
  }

  prepared.api = *submission.api;
  prepared.adapted =
      KORVEL_TRY(adapt(queue, prepared.api, prepared.kind, caller, std::move(submission.request)));

  // The exact form is checked after the early repeat and the adapter, so a fault in the request
  // itself is reported first.
  if (prepared.expected && !is_fingerprint(*prepared.expected))
    return base::fail("INVALID_MODEL_FINGERPRINT", 400);
  if (key) prepared.idempotency_key = std::string(*key);
  prepared.normalised_text = KORVEL_TRY(normalised_submission_text(
      prepared.adapted.request, base::json::spelling(prepared.priority),
      base::json::spelling(prepared.kind), prepared.expected, prepared.metadata));
  return prepared;
}

// An appended job, or the answer of a repeat.
using Admitted = std::variant<Appended, JsonValue>;
// Where the submitting request runs, when there is one.
using Submitter = std::optional<boost::asio::any_io_executor>;

// The steps under the main lock, from the normalised fingerprint to the appended job.
base::Result<Admitted> admit_locked(JobQueue& queue, const http::Auth& caller, Prepared prepared,
                                    const Submitter& submitter) {
  // This and `interface` refer into `prepared`, whose parts are moved into the job near the end;
  // neither may be read after that.
  JsonValue& request = prepared.adapted.request;
  const targets::Interface& interface = prepared.adapted.interface;
  // Held from the search for a repeat to the append. Were it released in between, two submissions
  // with the same key could both find no earlier job and both be appended.
  const auto held = queue.lock();
  const core_state::CoreState& records = held.records();
  JobTable& jobs = held.jobs();
  const std::string& secret = records.security.secret;
  const std::string fingerprint = submission_digest(secret, prepared.normalised_text);

  std::optional<std::string> idempotency;
  if (prepared.idempotency_key) {
    idempotency = idempotency_digest(secret, caller.identity, *prepared.idempotency_key);
    for (const Job& job : jobs) {
      const Metadata& m = job.metadata;
      // The first job of this owner with this key decides: equal normalised text is answered as a
      // repeat, other text is a conflict.
      if (m.owner != caller.identity || m.idempotency != idempotency) continue;
      if (m.fingerprint != fingerprint) return base::fail("IDEMPOTENCY_CONFLICT", 409);
      return Admitted(std::in_place_index<1>, accepted_body(m, job_receipt(secret, m.id)));
    }
  }

  // Placed after the repeat search, so a client can still get the answer for a job admitted
  // earlier while new work is refused.
  if (records.maintenance) return base::fail("SERVER_MAINTENANCE", 503);
  if (records.storage_busy) return base::fail("COMPONENT_STORAGE_BUSY", 503);

  const core::Settings& settings = records.settings;
  std::size_t active = 0;
  std::size_t own = 0;
  // Finished jobs do not count towards either limit. With max_per_client at 2, an owner with two
  // active jobs is refused even if the queue is otherwise empty.
  for (const Job& job : jobs) {
    if (!is_active(job.metadata.status)) continue;
    ++active;
    if (job.metadata.owner == caller.identity) ++own;
  }
  // This only chooses the places; the jobs stay in the table until append_job, so a refusal
  // further down costs none of them.
  auto leaving = jobs_to_drop(jobs);
  if (active >= settings.max_queue || own >= settings.max_per_client || !leaving)
    return base::fail("QUEUE_FULL", 429);

  std::optional<std::uint32_t> window;
  if (const JsonValue* size = find_member(request, "context_window");
      size != nullptr && size->is_number_unsigned() &&
      size->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    window = static_cast<std::uint32_t>(size->get<std::uint64_t>());
  const std::string* model = text_member(request, "model");
  auto resolved = targets::resolve_execution_target(core_state::inventory(records),
                                                    model != nullptr ? *model : "", window);
  // A client that named a fingerprint expects a certain configuration, so a target that no longer
  // resolves is reported to it as a change.
  if (!resolved && prepared.expected) return base::fail("MODEL_CONFIGURATION_CHANGED", 409);
  targets::ExecutionTarget target = KORVEL_TRY(std::move(resolved));

  // Compared below with what the adapter resolved and with what the client expects, then stored as
  // the fingerprint the job was admitted on.
  const std::string model_fingerprint = targets::capability_identity(target);
  const targets::ResponsesFacts* facts = targets::responses_facts(interface);
  const capability_knowledge::RequestShape shape{facts != nullptr,
                                                 targets::automatic_context(interface)};
  KORVEL_TRY(reasoning::check_reasoning_effort(target.knowledge, request));
  KORVEL_TRY(capability_knowledge::check_request_capabilities(
      target.knowledge, target.profile.context, request, shape));
  // A token count needs more than an allowed request: it is refused unless the request matches a
  // tested profile.
  if (prepared.api == JobApi::responses_input_tokens &&
      !capability_knowledge::request_matches_tested_profile(target.knowledge,
                                                            target.profile.context, request))
    return base::fail("COUNT_UNQUALIFIED", 400);
  if (target.knowledge)
    capability_knowledge::collect_request_assertions(*target.knowledge, request, shape);
  // The translation resolved its own target: it must be this one.
  if (prepared.api != JobApi::chat_completions &&
      (facts == nullptr || facts->fingerprint != model_fingerprint))
    return base::fail("MODEL_CONFIGURATION_CHANGED", 409);
  if (prepared.expected && *prepared.expected != model_fingerprint)
    return base::fail("MODEL_CONFIGURATION_CHANGED", 409);
  if (!target.knowledge) KORVEL_TRY(check_declared_capabilities(target.model, request));

  const std::uint64_t now = base::unix_now(queue.clock());
  const std::uint64_t reservation = job_reservation(request, target);
  // The first step that can change the table, so it follows the target and capability checks: a
  // request they refuse releases no results.
  KORVEL_TRY(fit_memory(held, reservation, *leaving, settings.max_memory_bytes));

  Job job;
  Metadata& m = job.metadata;
  m.id = base::new_uuid_text();
  std::optional<std::string> key_name;
  // An identity "key:abc" gives the client id "abc". If the records no longer hold it, the job
  // goes on without a key name.
  if (caller.authenticated && caller.identity.starts_with("key:")) {
    const auto client = records.security.clients.find(caller.identity.substr(4));
    if (client != records.security.clients.end()) key_name = client->second.name;
  }
  m.client_metadata =
      KORVEL_TRY(answer_error(core::resolve_provenance(key_name, prepared.metadata)));
  const std::string receipt = job_receipt(secret, m.id);
  // The metadata keeps the hash alone; the receipt goes out in the answer and is derived again
  // from the secret and the id for a repeat.
  m.receipt_hash = base::crypto::sha256_hex(receipt);
  if (target.knowledge) m.qualification = qualification_of(*target.knowledge);
  m.submission_fingerprint = std::move(prepared.submission_fingerprint);
  m.admission_context = target.profile.context;
  m.admission_model_fingerprint = model_fingerprint;
  m.owner = caller.identity;
  // This digest covers the normalised text, submission_fingerprint the raw one; the two repeat
  // searches each need their own.
  m.fingerprint = fingerprint;
  m.idempotency = std::move(idempotency);
  m.created_at = now;
  m.status = JobStatus::queued;
  m.model = target.model.id;
  m.engine = target.engine.id;
  m.profile_revision = target.profile.revision;
  m.priority = std::string(base::json::spelling(prepared.priority));
  m.kind = std::string(base::json::spelling(prepared.kind));
  job.kind = prepared.kind;
  job.priority = prepared.priority;
  job.interface = std::move(prepared.adapted.interface);
  job.shaping = std::move(prepared.adapted.shaping);
  // Moved after the model, engine and profile were copied from it above.
  job.target = std::move(target);
  job.request = std::move(request);
  job.reserved_bytes = reservation;
  job.submitter = submitter;
  // Built before the job is moved into the table, because `m` refers into it.
  JsonValue accepted = accepted_body(m, receipt);
  Admitted admitted(std::in_place_index<0>,
                    append_job(held, std::move(job), *leaving, std::move(accepted)));
  // Signalled after the append, so a runner that wakes up finds the job in the table.
  queue.runner_signal().notify();
  return admitted;
}

base::Result<Admitted> admit(JobQueue& queue, const http::Auth& caller,
                             const beast_http::fields& headers, Submission submission,
                             const Submitter& submitter) {
  Preparation prepared = KORVEL_TRY(prepare(queue, caller, headers, std::move(submission)));
  // A repeat found by prepare skips the locked steps and appends nothing.
  if (auto* repeat = std::get_if<JsonValue>(&prepared))
    return Admitted(std::in_place_index<1>, std::move(*repeat));
  return admit_locked(queue, caller, std::get<Prepared>(std::move(prepared)), submitter);
}

}  // namespace

// Keyed with the server's secret, so a stored digest cannot be recomputed from a guessed request
// alone. A new secret would give other digests, and older jobs would no longer match as repeats.
std::string submission_digest(std::string_view secret, std::string_view text) {
  return base::crypto::hmac_sha256_hex(secret, text);
}

std::string idempotency_digest(std::string_view secret, std::string_view identity,
                               std::string_view key) {
  // The identity is part of the text, so two clients using the same key get different digests:
  // "key:a" with "k1" is digested as "key:a:k1".
  std::string text(identity);
  text.append(":").append(key);
  return base::crypto::hmac_sha256_hex(secret, text);
}

namespace {

// Client metadata as checked, without its absent keys; "STORAGE_UNAVAILABLE" when its text
// cannot be written as JSON.
base::Result<void> write_metadata(base::json::TextWriter& out,
                                  const core::RequestMetadata& metadata) {
  // Checked before the member's key is written, so refused metadata adds nothing to the text.
  if (metadata.application && !base::is_valid_utf8(*metadata.application))
    return base::fail("STORAGE_UNAVAILABLE", 500);
  out.key("client_metadata");
  base::json::Codec<RequestMetadata>::write(
      out, RequestMetadata{metadata.application, metadata.category});
  return {};
}

// One check over the finished text covers strings at any depth of the request. The text is taken
// out of the writer, which is finished after this.
base::Result<std::string> checked_text(base::json::TextWriter& out) {
  std::string text = out.take();
  if (!base::is_valid_utf8(text)) return base::fail("INVALID_REQUEST", 400);
  return text;
}

}  // namespace

base::Result<std::string> raw_submission_text(const Submission& submission,
                                              const std::optional<core::RequestMetadata>& metadata,
                                              const std::optional<std::string>& expected) {
  if (!submission.api || !submission.priority || !submission.kind)
    return base::fail("INVALID_REQUEST", 400);
  // The digest covers these exact bytes, so the order of members, the compact layout and leaving
  // out absent members belong to the format. Changing them would keep stored jobs from being
  // recognised as repeats.
  base::json::TextWriter out(base::json::Layout::compact);
  out.begin_object();
  out.key("api");
  out.string(base::json::spelling(*submission.api));
  out.key("request");
  out.value(submission.request);
  out.key("priority");
  out.string(base::json::spelling(*submission.priority));
  out.key("kind");
  out.string(base::json::spelling(*submission.kind));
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
  // Unlike the raw text this has no "api" member and puts the expected fingerprint before the
  // metadata. That order enters the stored fingerprint too and must not be aligned with the other.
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

boost::asio::awaitable<base::Result<JsonValue>> submit_inference(JobQueue& queue,
                                                                 const http::Auth& caller,
                                                                 const beast_http::fields& headers,
                                                                 Submission submission) {
  // Taken here, because the blocking pool's lambda is not a coroutine and has no executor of its
  // own to ask for.
  const Submitter submitter = co_await boost::asio::this_coro::executor;
  // A chat request is checked and admitted on the caller's thread, with no I/O. The other
  // interfaces' adapters may read attached files from the file store, so they block.
  base::Result<Admitted> admitted = base::fail("UNSUPPORTED_API", 400);
  // A submission without a known interface is unequal too and takes the other branch, where
  // prepare refuses it.
  if (submission.api == JobApi::chat_completions) {
    admitted = admit(queue, caller, headers, std::move(submission), submitter);
  } else {
    admitted = co_await base::run_blocking(base::blocking_pool(), [&] {
      return admit(queue, caller, headers, std::move(submission), submitter);
    });
  }
  if (!admitted) co_return std::unexpected(std::move(admitted).error());
  // A repeat appended nothing, so there is no write to wait for.
  if (auto* repeat = std::get_if<JsonValue>(&*admitted)) co_return std::move(*repeat);
  Appended appended = std::get<Appended>(std::move(*admitted));
  // The main lock was released when admit returned, so other submissions and the runner go on
  // during the write.
  const base::Result<void> written = co_await queue.stored(appended.change);
  co_return settle_appended(queue, std::move(appended), written);
}

// For callers outside a coroutine: adapters and the wait for the write both block the calling
// thread, and the job carries no submitter.
base::Result<JsonValue> submit_inference_now(JobQueue& queue, const http::Auth& caller,
                                             const beast_http::fields& headers,
                                             Submission submission) {
  auto admitted = KORVEL_TRY(admit(queue, caller, headers, std::move(submission), std::nullopt));
  if (auto* repeat = std::get_if<JsonValue>(&admitted)) return std::move(*repeat);
  Appended appended = std::get<Appended>(std::move(admitted));
  const base::Result<void> written = queue.stored_now(appended.change);
  return settle_appended(queue, std::move(appended), written);
}

void add_model_fingerprint_header(base::http::Response& response, const JsonValue& fingerprint) {
  if (!fingerprint.is_string()) return;
  const std::string& text = fingerprint.get_ref<const std::string&>();
  // A line break in a header value would end the header early, so such text leaves the response
  // without the header instead of failing it.
  if (!base::http::visible_text(text)) return;
  response.headers.set(kFingerprintHeader, text);
}

// Unknown spellings become empty values here and are refused in prepare: priority and kind as
// "INVALID_JOB", the interface as "UNSUPPORTED_API".
Submission submission_from_body(SubmissionBody body) {
  Submission submission;
  submission.api = base::json::enum_from_spelling<JobApi>(body.api);
  submission.client_metadata = std::move(body.client_metadata);
  submission.request = std::move(body.request);
  submission.priority = base::json::enum_from_spelling<JobPriority>(body.priority);
  submission.kind = base::json::enum_from_spelling<JobKind>(body.kind);
  return submission;
}

}  // namespace korvel::server::jobs
