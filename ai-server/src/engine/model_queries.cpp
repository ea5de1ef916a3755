/*
 * Turns the query strings of two model endpoints into typed forms. Parsing is strict: an unknown
 * key, a repeated key or a malformed number stops at the first offending field, and absent keys
 * leave their field unset. query_refusal turns the resulting QueryFailure into a plain text 400
 * response.
 */
#include "korvel/server/engine/model_queries.hpp"

#include <limits>

#include "korvel/base/error.hpp"
#include "korvel/base/form_urlencoded.hpp"

namespace korvel::server::engine {
namespace {

// An optional "+" and one or more decimal digits, at most 4294967295.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // "+7" gives 7, while "+" alone is left empty and "++7" fails at the second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps value small enough that the next multiplication by ten cannot
    // overflow 64 bits, however long the text; leading zeros are harmless.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Stores a text value once; a second occurrence of the key fails.
std::expected<void, QueryFailure> take_text(std::optional<std::string>& slot, std::string value) {
  // A stored empty string also counts as taken, so "model=&model=x" is a duplicate.
  if (slot) return std::unexpected(QueryFailure::duplicate_field);
  slot = std::move(value);
  return {};
}

}  // namespace

std::string_view to_string(QueryFailure failure) {
  switch (failure) {
    case QueryFailure::unknown_field:
      return "unknown field";
    case QueryFailure::duplicate_field:
      return "duplicate field";
    case QueryFailure::invalid_number:
      return "invalid unsigned 32-bit integer";
  }
  return "invalid query";
}

base::http::Response query_refusal(QueryFailure failure) {
  return base::http::Response(
      boost::beast::http::status::bad_request,
      "Failed to deserialize query string: " + std::string(to_string(failure)),
      "text/plain; charset=utf-8");
}

std::expected<InferenceModelsQuery, QueryFailure> parse_inference_models_query(
    std::string_view query) {
  InferenceModelsQuery form;
  for (auto& [key, value] : base::parse_form_urlencoded(query)) {
    if (key == "model") {
      KORVEL_TRY(take_text(form.model, std::move(value)));
    } else if (key == "context_window") {
      // Tested before parsing, so "context_window=1&context_window=x" reports a duplicate field,
      // not an invalid number.
      if (form.context_window) return std::unexpected(QueryFailure::duplicate_field);
      form.context_window = parse_u32(value);
      if (!form.context_window) return std::unexpected(QueryFailure::invalid_number);
    } else {
      return std::unexpected(QueryFailure::unknown_field);
    }
  }
  return form;
}

std::expected<BackendAvailabilityQuery, QueryFailure> parse_backends_query(std::string_view query) {
  BackendAvailabilityQuery form;
  for (auto& [key, value] : base::parse_form_urlencoded(query)) {
    if (key != "engine") return std::unexpected(QueryFailure::unknown_field);
    KORVEL_TRY(take_text(form.engine, std::move(value)));
  }
  return form;
}

}  // namespace korvel::server::engine
