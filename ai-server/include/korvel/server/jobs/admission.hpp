// Admission of inference requests: a `Submission` becomes a queued job, recorded in the job
// table and in `jobs.json`, or is refused with the precise error and leaves both unchanged.
// Also the resolution of a model name to what runs it (`ExecutionTarget`), the question
// whether an installed engine is still needed, and the model fingerprint response header.
//
// `submit_inference` may be called from any coroutine. A chat request is checked and appended
// on the caller's thread; a Responses request, whose translation may read files, on the
// blocking pool; the `jobs.json` write that follows runs on the pool either way. The main
// lock is held only for short steps, never while suspended: an early repeat, the normalised
// fingerprint to the appended job, the taking of the table for its write, and, once the write
// has landed, the job's confirmation (or, when the write failed, its removal). The runner is
// woken as soon as the job is in the table; the answer waits for the write. The resolution
// functions expect the caller to hold the main lock and do no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/base/json.hpp"
#include "korvel/core/chat_request.hpp"
#include "korvel/server/http/auth.hpp"
#include "korvel/server/jobs/submission.hpp"
#include "korvel/server/state/app_state.hpp"
#include "korvel/server/targets/execution_target.hpp"

namespace korvel::server::jobs {

// The `Accepted` body of the new job, or of the job an identical repeat names (answered 202),
// or the refusal. Nothing is stored on a refusal.
boost::asio::awaitable<base::Result<base::json::JsonValue>> submit_inference(
    const state::AppState& state, const http::Auth& caller,
    const boost::beast::http::fields& headers, Submission submission);
// The same, blocking the calling thread; never call it with the main lock held.
base::Result<base::json::JsonValue> submit_inference_now(const state::AppState& state,
                                                         const http::Auth& caller,
                                                         const boost::beast::http::fields& headers,
                                                         Submission submission);

// Sets "x-korvel-model-fingerprint" to `fingerprint` when it is a text of visible ASCII and
// tabs; leaves the response as it is otherwise.
void add_model_fingerprint_header(base::http::Response& response,
                                  const base::json::JsonValue& fingerprint);

// The keyed digests of a submission (lowercase hex HMAC-SHA256 under `secret`) and the
// compact texts they digest: the submission as received and as validation left it. Texts
// and digests are compared with stored ones across restarts and must never change for the
// same submission.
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
