// Admission of inference requests: a `Submission` becomes a queued job in the job table and
// in `jobs.json`, or is refused with the precise error and leaves both unchanged. Also the
// model fingerprint response header and the digests that identify a submission.
//
// `submit_inference` may be called from any coroutine. A chat request is checked and appended
// on the caller's thread; a request of another interface, whose adapter may read files, on
// the blocking pool. The main lock is held only for short steps, never while suspended: an
// early repeat, then from the normalised fingerprint to the appended job. The runner is woken
// as soon as the job is in the table; the answer waits for the write of the table that holds
// it. Should that write fail, the job is taken out again (the jobs that made room put back)
// and the storage error answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/base/json.hpp"
#include "korvel/core/chat_request.hpp"
#include "korvel/server/http/auth.hpp"
#include "korvel/server/jobs/queue.hpp"
#include "korvel/server/jobs/submission.hpp"

namespace korvel::server::jobs {

// The `Accepted` body of the new job, or of the job an identical repeat names (answered 202),
// or the refusal. Nothing is stored on a refusal. Besides the codes of the request rules and
// the adapters: "REQUEST_MEMORY_LIMIT" 413 for a request whose reservation alone exceeds
// `max_memory_bytes`, which no wait can admit.
boost::asio::awaitable<base::Result<base::json::JsonValue>> submit_inference(
    JobQueue& queue, const http::Auth& caller, const boost::beast::http::fields& headers,
    Submission submission);
// The same, blocking the calling thread; never call it with the main lock held.
base::Result<base::json::JsonValue> submit_inference_now(JobQueue& queue, const http::Auth& caller,
                                                         const boost::beast::http::fields& headers,
                                                         Submission submission);

// Sets "x-korvel-model-fingerprint" to `fingerprint` when it is a text of visible ASCII and
// tabs; leaves the response as it is otherwise.
void add_model_fingerprint_header(base::http::Response& response,
                                  const base::json::JsonValue& fingerprint);

// The keyed digests of a submission (lowercase hex HMAC-SHA256 under `secret`) and the
// compact texts they digest: the submission as received and as validation left it. Texts
// and digests are compared with stored ones across restarts and must never change for the
// same submission. The raw text needs the submission's api, priority and kind.
std::string submission_digest(std::string_view secret, std::string_view text);
base::Result<std::string> raw_submission_text(const Submission& submission,
                                              const std::optional<core::RequestMetadata>& metadata,
                                              const std::optional<std::string>& expected);
base::Result<std::string> normalised_submission_text(
    const base::json::JsonValue& request, std::string_view priority, std::string_view kind,
    const std::optional<std::string>& expected,
    const std::optional<core::RequestMetadata>& metadata);
// The idempotency digest of a caller's key: the HMAC of "{identity}:{key}".
std::string idempotency_digest(std::string_view secret, std::string_view identity,
                               std::string_view key);

}  // namespace korvel::server::jobs
