// The URL query forms of the model description route (`InferenceModelsQuery`) and of the
// backends report (`BackendAvailabilityQuery`), read from the raw query string as
// application/x-www-form-urlencoded. A key the form does not have, a key given twice or a
// `context_window` that is not an unsigned 32-bit decimal number fails the query; the routes
// answer 400 (`query_refusal`) and check the values' meaning themselves. Plain values; the parsers
// are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/http/message.hpp"

namespace korvel::server::engine {

struct InferenceModelsQuery {
  std::optional<std::string> model;  // an empty value is the empty text, not none
  std::optional<std::uint32_t> context_window;

  friend bool operator==(const InferenceModelsQuery&, const InferenceModelsQuery&) = default;
};

struct BackendAvailabilityQuery {
  std::optional<std::string> engine;

  friend bool operator==(const BackendAvailabilityQuery&,
                         const BackendAvailabilityQuery&) = default;
};

enum class QueryFailure : std::uint8_t { unknown_field, duplicate_field, invalid_number };

// A fixed text for the failure ("unknown field", ...); it never holds the query.
std::string_view to_string(QueryFailure failure);

// The framework's answer to an unreadable query: 400 with the plain text "Failed to
// deserialize query string: " and the failure's text (the request guard turns it into the
// JSON error body).
base::http::Response query_refusal(QueryFailure failure);

// `query` is the text after the URL's first "?", empty when there is none.
std::expected<InferenceModelsQuery, QueryFailure> parse_inference_models_query(
    std::string_view query);
std::expected<BackendAvailabilityQuery, QueryFailure> parse_backends_query(std::string_view query);

}  // namespace korvel::server::engine
