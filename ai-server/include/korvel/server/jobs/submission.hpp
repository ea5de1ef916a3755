// What asks for a job: the body of a job submission (`Submission`, also built in memory by
// the chat-completion and Responses routes) and the client metadata a caller may attach
// (`RequestMetadata`). Both are closed: an unknown key refuses the body. The texts `api`,
// `priority` and `kind` are kept as they came; admission decides which it accepts. Plain
// values: copies are independent; any thread may read or write them.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "korvel/base/json.hpp"
#include "korvel/server/jobs/enums.hpp"

namespace korvel::server::jobs {

struct Submission {
  std::string api = "chat_completions";
  std::optional<base::json::JsonValue> client_metadata;  // null reads as none
  base::json::JsonValue request;                         // the inference request body
  std::string priority = "interactive";
  std::string kind = "inference";

  friend bool operator==(const Submission&, const Submission&) = default;
};

// Client metadata as the caller states it; written back without its absent keys, so an
// empty one is `{}`.
struct RequestMetadata {
  std::optional<std::string> application;
  std::optional<Category> category;

  friend bool operator==(const RequestMetadata&, const RequestMetadata&) = default;
};

}  // namespace korvel::server::jobs

template <>
struct korvel::base::json::Record<korvel::server::jobs::Submission> {
  using S = korvel::server::jobs::Submission;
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
