// The rules every inference request passes before it becomes a job: the chat-completion
// body in the OpenAI chat format, the client metadata a caller may attach, the provenance
// derived from both and the caller's key, and the pre-check of an input-token count.
//
// Pure functions over already parsed JSON: no state, no I/O, the checked value is never
// changed (the count pre-check edits its own copy). Any thread may call them. The first
// failing check decides the code; every refusal reaches the client with status 400.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/core/validation.hpp"

namespace korvel::core {

// The kind of work a request serves.
enum class Category : std::uint8_t {
  analysis,
  summary,
  transcription,
  classification,
  conversation,
  unspecified,
};

// How sure the server is of a request's application name: "verified" (the name of the
// client key that authenticated it), "declared" (only stated by the client), "unknown".
enum class ApplicationVerification : std::uint8_t { verified, declared, unknown };

// The client metadata of a request as it survived `validate_request_metadata`: the
// application trimmed and non-empty when present, the category never "unspecified".
struct RequestMetadata {
  std::optional<std::string> application;
  std::optional<Category> category;

  friend bool operator==(const RequestMetadata&, const RequestMetadata&) = default;
};

// The resolved origin of a request, kept with its job and shown as `client_metadata`.
struct Provenance {
  std::optional<std::string> application;
  ApplicationVerification application_verification = ApplicationVerification::unknown;
  Category category = Category::unspecified;

  friend bool operator==(const Provenance&, const Provenance&) = default;
};

// Success, or the first refusal of the chat-completion body: "INVALID_REQUEST",
// "UNSUPPORTED_PARAMETER", "INVALID_CONTEXT_WINDOW", "INVALID_CHAT_TEMPLATE_KWARGS",
// "INVALID_MODEL", "INVALID_MESSAGES", "INVALID_CONTENT", "INVALID_IMAGE",
// "REMOTE_IMAGE_NOT_ALLOWED", "INVALID_PARAMETER", "CONFLICTING_PARAMETERS",
// "INVALID_REASONING_EFFORT", "INVALID_STOP", "INVALID_STREAM_OPTIONS", "INVALID_TOOLS",
// "INVALID_TOOL_CHOICE", "INVALID_RESPONSE_FORMAT".
std::expected<void, ValidationError> validate_chat_request(const base::json::JsonValue& request);

// The schema rule of tool parameters and JSON-schema response formats: nothing nested more
// than 64 levels below the root (`depth` counts from 0 at the root) and every `$ref` a
// non-empty text starting with "#". Schemas are never fetched or resolved.
bool check_local_schema(const base::json::JsonValue& schema, std::size_t depth = 0);

// The client metadata (null pointer: the request carries none). None when it says nothing
// (absent, null, {}, a blank application, a lone "unspecified"); "INVALID_CLIENT_METADATA"
// for an unknown key, a wrong type, or an application holding a control character, "/" or
// "\" or longer than 128 bytes or 64 characters once trimmed.
std::expected<std::optional<RequestMetadata>, ValidationError> validate_request_metadata(
    const base::json::JsonValue* metadata);

// The provenance of a request. `key_name` is the name of the client key that authenticated
// the caller, given only when the caller is an authenticated, configured client key. With
// both a key name and an application, the trimmed key name must equal the application
// ("APPLICATION_IDENTITY_MISMATCH" otherwise).
std::expected<Provenance, ValidationError> resolve_provenance(
    std::optional<std::string_view> key_name, const std::optional<RequestMetadata>& metadata);

// The Responses translation an input-token count is handed to: takes the edited body and
// answers the translated chat request or its refusal.
using ResponsesTranslation =
    std::function<base::Result<base::json::JsonValue>(base::json::JsonValue)>;

// The pre-check of an input-token count body (Responses format): an object ("INVALID_REQUEST")
// with only `model`, `input`, `instructions`, `tools`, `tool_choice`, `parallel_tool_calls`,
// `reasoning`, `text`, `truncation` ("UNSUPPORTED_PARAMETER"); `truncation` is taken out and
// must be "disabled" when given ("UNSUPPORTED_TRUNCATION"); `store` false is added and the
// body goes to `translate`, whose answer is the answer. Own refusals carry status 400.
base::Result<base::json::JsonValue> check_input_tokens_request(
    base::json::JsonValue body, const ResponsesTranslation& translate);

}  // namespace korvel::core

template <>
struct korvel::base::json::Enum<korvel::core::Category> {
  static constexpr std::array spellings{"analysis",       "summary",      "transcription",
                                        "classification", "conversation", "unspecified"};
};

template <>
struct korvel::base::json::Enum<korvel::core::ApplicationVerification> {
  static constexpr std::array spellings{"verified", "declared", "unknown"};
};

// The client metadata as sent (object or positional array form); closed. The values are
// checked further by `validate_request_metadata`.
template <>
struct korvel::base::json::Record<korvel::core::RequestMetadata> {
  using M = korvel::core::RequestMetadata;
  static constexpr Unknown unknown = Unknown::refuse;
  static constexpr auto fields =
      std::make_tuple(optional("application", &M::application), optional("category", &M::category));
};

// The stored form of a provenance (a job's `client_metadata`); open like the job record.
template <>
struct korvel::base::json::Record<korvel::core::Provenance> {
  using P = korvel::core::Provenance;
  static constexpr Unknown unknown = Unknown::skip;
  static constexpr auto fields =
      std::make_tuple(optional("application", &P::application),
                      required("application_verification", &P::application_verification),
                      required("category", &P::category));
};
