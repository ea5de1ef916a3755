// What asks for a job. A `Submission` is built at the edge by the route's adapter (chat
// completions, the Responses API, the job route) with its interface, priority and kind as
// typed values; a word the server does not know reaches admission as none, so that admission
// refuses it in its own order. `SubmissionBody` is the body of POST /api/v1/jobs as sent (the
// texts as they came), `RequestMetadata` the client metadata a caller may attach; both are
// closed: an unknown key refuses the body. `AdaptedRequest` is what an interface's adapter
// makes of a request before admission checks it. Plain values: copies are independent; any
// thread may read or write them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/http/auth.hpp"
#include "korvel/server/jobs/enums.hpp"
#include "korvel/server/jobs/reply_shaping.hpp"
#include "korvel/server/targets/interface.hpp"

namespace korvel::server::jobs {

struct Submission {
  std::optional<JobApi> api = JobApi::chat_completions;            // none: "UNSUPPORTED_API"
  std::optional<base::json::JsonValue> client_metadata;            // null reads as none
  base::json::JsonValue request;                                   // the inference request body
  std::optional<JobPriority> priority = JobPriority::interactive;  // none: "INVALID_JOB"
  std::optional<JobKind> kind = JobKind::inference;                // none: "INVALID_JOB"
};

// The body of a job submission as sent; its texts become a `Submission`'s values.
struct SubmissionBody {
  std::string api = "chat_completions";
  std::optional<base::json::JsonValue> client_metadata;
  base::json::JsonValue request;
  std::string priority = "interactive";
  std::string kind = "inference";

  friend bool operator==(const SubmissionBody&, const SubmissionBody&) = default;
};
Submission submission_from_body(SubmissionBody body);

// Client metadata as the caller states it; written back without its absent keys, so an
// empty one is `{}`.
struct RequestMetadata {
  std::optional<std::string> application;
  std::optional<Category> category;

  friend bool operator==(const RequestMetadata&, const RequestMetadata&) = default;
};

// A request as its interface's adapter made it: the chat request the job runs, how the
// request came in, and what its answer becomes (none: the engine's own chat answer).
struct AdaptedRequest {
  base::json::JsonValue request;
  targets::Interface interface;
  std::shared_ptr<const ReplyShaping> shaping;
};

// Turns a request of one interface into what admission checks; refusals as the interface
// answers them. May read the user file store; never takes the main lock.
using RequestAdapter =
    std::function<base::Result<AdaptedRequest>(const http::Auth& caller, base::json::JsonValue)>;

// The adapters of the interfaces above the job module (the Responses API and its count),
// set once at start-up, before any request.
struct InterfaceAdapters {
  RequestAdapter responses;
  RequestAdapter responses_input_tokens;
};

}  // namespace korvel::server::jobs

template <>
struct korvel::base::json::Record<korvel::server::jobs::SubmissionBody> {
  using S = korvel::server::jobs::SubmissionBody;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields = std::make_tuple(
      defaulted("api", &S::api, "chat_completions"),
      optional("client_metadata", &S::client_metadata), required("request", &S::request),
      defaulted("priority", &S::priority, "interactive"), defaulted("kind", &S::kind, "inference"));
};

template <>
struct korvel::base::json::Record<korvel::server::jobs::RequestMetadata> {
  using R = korvel::server::jobs::RequestMetadata;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(optional("application", &R::application, omit_when_absent),
                      optional("category", &R::category, omit_when_absent));
};
