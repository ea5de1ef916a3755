// Response transports: one HTTP exchange waiting for the outcome of an inference job on a
// client's behalf (a Responses answer or stream, an input-token count). At most 128 are open
// in all and 8 on one job; the job is submitted and its transport registered as one step
// under the registry lock (`ResponsesApi::transports`, taken before the main lock). When the
// last transport on a job is released and the job has not ended, nobody waits for it any
// more: it is cancelled and the job table written.
//
// A `ResponseTransport` is moved, never copied, and released exactly once: explicitly (on the
// blocking pool or on the calling thread), or when it is destroyed still open, in which case
// the release is handed to the blocking pool. It shares the Responses API's parts, so it may
// outlive its holder's handler. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/http/auth.hpp"
#include "korvel/server/jobs/submission.hpp"
#include "korvel/server/responses/context.hpp"

namespace korvel::server::responses {

inline constexpr std::uint64_t max_open_transports = 128;
inline constexpr std::uint64_t max_transports_per_job = 8;

class ResponseTransport {
 public:
  ResponseTransport(ResponseTransport&& other) noexcept;
  ResponseTransport& operator=(ResponseTransport&& other) noexcept;
  ResponseTransport(const ResponseTransport&) = delete;
  ResponseTransport& operator=(const ResponseTransport&) = delete;
  ~ResponseTransport();

  const std::string& job_id() const { return id_; }
  bool open() const { return api_ != nullptr; }

 private:
  friend struct TransportAccess;
  ResponseTransport(std::shared_ptr<ResponsesApi> api, std::string id);

  std::shared_ptr<ResponsesApi> api_;  // none once released or moved from
  std::string id_;
};

// The submission's answer (its `id` names the job) and the transport registered on the job.
struct OpenedTransport {
  base::json::JsonValue answer;
  ResponseTransport transport;
};

// Submits through admission and registers one transport on the job: "RESPONSE_TRANSPORT_LIMIT"
// 429 when 128 are open (nothing submitted) or 8 are open on the job an idempotent repeat
// named (the job left alone); every refusal of admission unchanged. Blocks on admission's
// disk work: the awaitable form runs on the blocking pool. Never call with the main lock held.
base::Result<OpenedTransport> open_response_transport_now(std::shared_ptr<ResponsesApi> api,
                                                          const http::Auth& caller,
                                                          const boost::beast::http::fields& headers,
                                                          jobs::Submission submission);
boost::asio::awaitable<base::Result<OpenedTransport>> open_response_transport(
    std::shared_ptr<ResponsesApi> api, const http::Auth& caller,
    const boost::beast::http::fields& headers, jobs::Submission submission);

// Releases the transport; the last one on an unfinished job cancels it ("REQUEST_CANCELLED"),
// writes `jobs.json` (a failed write stops the server through its shutdown token) and wakes
// the job runner. Blocks on that write: the awaitable form runs on the blocking pool. An
// already released transport, or a job id no longer registered, changes nothing.
void cancel_job_on_disconnect(ResponseTransport transport);
boost::asio::awaitable<void> release_response_transport(ResponseTransport transport);

// The number of transports open on `id`, and in all.
std::uint64_t open_transports(ResponsesApi& api, std::string_view id);
std::uint64_t open_transports(ResponsesApi& api);

}  // namespace korvel::server::responses
