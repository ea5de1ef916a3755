// Fuzz target over the request rules: a document read by the strict reader goes through the
// chat-request check, the client-metadata check with provenance, and the count pre-check.
// Beyond "no crash": no check changes what it is given, every refusal is one of the rules'
// codes with code and message equal, and a kept application is trimmed and within limits.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvel/base/json.hpp"
#include "korvel/base/unicode_text.hpp"
#include "korvel/core/chat_request.hpp"

namespace {

namespace json = korvel::base::json;
namespace core = korvel::core;

// Aborts in every build, unlike assert, which NDEBUG removes; the fuzzer records the abort as a
// crash together with the input.
void check(bool condition) {
  if (!condition) std::abort();
}

// The closed list of codes a chat refusal may carry: a new code in the request check must be added
// here, or the first input that meets it aborts. The array size must follow the list, since spare
// entries would be empty views and let an empty code pass.
constexpr std::array<std::string_view, 17> kChatCodes{"INVALID_REQUEST",
                                                      "UNSUPPORTED_PARAMETER",
                                                      "INVALID_CONTEXT_WINDOW",
                                                      "INVALID_CHAT_TEMPLATE_KWARGS",
                                                      "INVALID_MODEL",
                                                      "INVALID_MESSAGES",
                                                      "INVALID_CONTENT",
                                                      "INVALID_IMAGE",
                                                      "REMOTE_IMAGE_NOT_ALLOWED",
                                                      "INVALID_PARAMETER",
                                                      "CONFLICTING_PARAMETERS",
                                                      "INVALID_REASONING_EFFORT",
                                                      "INVALID_STOP",
                                                      "INVALID_STREAM_OPTIONS",
                                                      "INVALID_TOOLS",
                                                      "INVALID_TOOL_CHOICE",
                                                      "INVALID_RESPONSE_FORMAT"};

void chat_request(const json::JsonValue& value) {
  const json::JsonValue before = value;
  const auto verdict = core::validate_chat_request(value);
  check(value == before);
  if (!verdict) {
    check(verdict.error().code == verdict.error().message);
    check(std::ranges::find(kChatCodes, verdict.error().code) != kChatCodes.end());
  } else {
    check(value.is_object() && value.contains("model") && value.contains("messages"));
  }
  // A second run on the same value must accept or refuse as the first did, so no state may carry
  // over between calls.
  check(core::validate_chat_request(value).has_value() == verdict.has_value());
}

// The check has three outcomes: a refusal, acceptance with nothing to keep (an empty optional),
// and acceptance with metadata. Only the last goes on to the provenance checks.
void metadata(const json::JsonValue& value) {
  const json::JsonValue before = value;
  const auto read = core::validate_request_metadata(&value);
  check(value == before);
  if (!read) {
    check(read.error().code == "INVALID_CLIENT_METADATA");
    return;
  }
  if (!*read) return;
  const core::RequestMetadata& m = **read;
  // Metadata with neither field must have come back as the empty optional above, and an
  // unspecified category as no category.
  check(m.application || m.category);
  check(!m.category || *m.category != core::Category::unspecified);
  if (m.application) {
    // size() counts bytes while the last check counts code points, so both limits bind: 64
    // two-byte letters make 128 bytes and fit, but 43 three-byte characters make 129 and do not.
    check(!m.application->empty() && m.application->size() <= 128);
    check(korvel::base::trim_unicode_white_space(*m.application) == *m.application);
    check(korvel::base::count_scalar_values(*m.application) <= 64);
  }
  // With no name as first argument, the declared application must come through unchanged, absent
  // included; with the same name given there, the result must be marked verified.
  const auto declared = core::resolve_provenance(std::nullopt, *read);
  check(declared && declared->application == m.application);
  if (m.application) {
    const auto verified = core::resolve_provenance(*m.application, *read);
    check(verified &&
          verified->application_verification == core::ApplicationVerification::verified);
  }
}

// The translation passed in is a probe that succeeds whenever it is called and notes that it ran.
// An answer must therefore exist exactly when the body was handed on: a refusal after that point,
// or a success without it, aborts.
void count_request(const json::JsonValue& value) {
  bool handed_on = false;
  const core::ResponsesTranslation translate =
      [&](json::JsonValue body) -> korvel::base::Result<json::JsonValue> {
    handed_on = true;
    check(body.is_object() && !body.contains("truncation"));
    check(body.at("store") == json::JsonValue(false));
    return body;
  };
  const auto answer = core::check_input_tokens_request(value, translate);
  check(answer.has_value() == handed_on);
  if (!answer) check(answer.error().status == 400);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = json::read_json_bytes<json::JsonValue>(text);
  if (!value) return 0;
  chat_request(*value);
  if (value->is_object()) {
    if (const auto it = value->find("client_metadata"); it != value->end()) metadata(*it);
  }
  // The whole document is also tried as metadata, which reaches non-object values and lets small
  // inputs meet the field rules without a wrapper.
  metadata(*value);
  count_request(*value);
  return 0;
}
