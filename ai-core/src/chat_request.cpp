/*
 * Checks parsed request bodies and works out which application a request is attributed to. The
 * chat check works from the outside in: the closed key set first, then the values, where yes/no
 * helpers leave the refusal code to their caller and helpers returning `Check` choose it
 * themselves. Names gathered from `tools` are needed by the later `tool_choice` check and are
 * views into the request, which must stay alive and unchanged meanwhile. Metadata takes two calls
 * in order: `validate_request_metadata` trims the application, and `resolve_provenance` compares
 * against that trimmed form. The token-count check edits its own body and ends by passing it to
 * the translation.
 */
#include "korvel/core/chat_request.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/base/unicode_text.hpp"

namespace korvel::core {

namespace {

namespace json = base::json;
using json::JsonValue;
using Check = std::expected<void, ValidationError>;

// The bounds below are inclusive where they are used: 1024 messages pass and 1025 are refused, and
// a context window of exactly 512 or 262144 is accepted.
constexpr std::size_t kMaxMessages = 1024;
constexpr std::uint64_t kMinContextWindow = 512;
constexpr std::uint64_t kMaxContextWindow = 262144;
constexpr std::uint64_t kMaxOutputTokens = 131072;
constexpr std::size_t kMaxStopTexts = 16;
constexpr std::size_t kMaxStopBytes = 256;
constexpr std::size_t kMaxTools = 128;
constexpr std::size_t kMaxToolNameBytes = 64;
constexpr std::size_t kMaxSchemaDepth = 64;
constexpr std::size_t kMinImageUrlBytes = 11;
constexpr std::size_t kMaxApplicationBytes = 128;
constexpr std::size_t kMaxApplicationScalars = 64;

// A key added here also needs its own check in `validate_chat_request`, or its value passes
// unexamined. The array size must match the list: a larger count would leave empty entries, and a
// key "" would then be accepted. `_korvel_responses`, which `build_engine_request` strips, is not
// listed, so a body carrying it is refused.
constexpr std::array<std::string_view, 19> kAcceptedKeys{"model",
                                                         "messages",
                                                         "context_window",
                                                         "chat_template_kwargs",
                                                         "stream",
                                                         "stream_options",
                                                         "temperature",
                                                         "top_p",
                                                         "presence_penalty",
                                                         "frequency_penalty",
                                                         "max_tokens",
                                                         "max_completion_tokens",
                                                         "reasoning_effort",
                                                         "seed",
                                                         "parallel_tool_calls",
                                                         "stop",
                                                         "tools",
                                                         "tool_choice",
                                                         "response_format"};

constexpr std::array<std::string_view, 7> kReasoningEfforts{"none", "minimal", "low", "medium",
                                                            "high", "xhigh",   "max"};

// `store` is absent on purpose of the closed set: a body that brings its own is refused, and
// `check_input_tokens_request` sets the value itself.
constexpr std::array<std::string_view, 9> kCountKeys{
    "model",     "input", "instructions", "tools", "tool_choice", "parallel_tool_calls",
    "reasoning", "text",  "truncation"};

// Returns the bare `std::unexpected`, so the same call converts to `Check` and to the other
// `std::expected` results here that fail with a `ValidationError`.
std::unexpected<ValidationError> refuse(std::string_view code) {
  return std::unexpected(error_from_text(code));
}

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::ranges::find(words, text) != words.end();
}

// Takes a pointer so that the result of a member lookup can be passed straight in; a null pointer
// simply answers false.
bool is_text(const JsonValue* value) {
  return value != nullptr && value->is_string();
}

// The value must hold a string, so callers test that first. The view points into the value's own
// storage and ends with it, or when the string is changed.
std::string_view text_of(const JsonValue& value) {
  return value.get_ref<const std::string&>();
}

bool text_equals(const JsonValue* value, std::string_view expected) {
  return is_text(value) && text_of(*value) == expected;
}

// Every key of the object is one of `allowed`.
template <std::size_t N>
bool keys_within(const JsonValue& object, const std::array<std::string_view, N>& allowed) {
  // The caller must already know that this is an object. An empty object passes, so a required key
  // needs a separate test.
  for (const auto& [key, value] : object.items()) {
    if (!one_of(key, allowed)) return false;
  }
  return true;
}

// A non-negative integer literal within [low, high]; floats and negative integers fail.
bool is_unsigned_within(const JsonValue& value, std::uint64_t low, std::uint64_t high) {
  if (!value.is_number()) return false;
  const json::Number n = json::number_of(value);
  // The form is tested before the range because `u` is meaningful only for the unsigned form. A
  // limit written as 100.0 is therefore refused although its value would fit.
  return n.form == json::Number::Form::unsigned_integer && n.u >= low && n.u <= high;
}

// Any number form, taken as its double value, within [low, high].
bool is_number_within(const JsonValue& value, double low, double high) {
  if (!value.is_number()) return false;
  const json::Number n = json::number_of(value);
  // Integers are converted as well, so a temperature of 1 passes just like 1.0. A NaN would fail,
  // since both comparisons are then false.
  double d = n.d;
  if (n.form == json::Number::Form::unsigned_integer) d = static_cast<double>(n.u);
  if (n.form == json::Number::Form::signed_integer) d = static_cast<double>(n.i);
  return d >= low && d <= high;
}

bool is_signed_64(const JsonValue& value) {
  if (!value.is_number()) return false;
  const json::Number n = json::number_of(value);
  // Non-negative integers arrive in the unsigned form, so they need the upper bound below:
  // 9223372036854775807 passes and 9223372036854775808 does not. Floats match neither form and
  // fail.
  if (n.form == json::Number::Form::signed_integer) return true;
  return n.form == json::Number::Form::unsigned_integer &&
         n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Counts bytes, not characters: a stop text of 128 two-byte letters uses up the whole limit of
// 256.
bool is_text_of_length(const JsonValue& value, std::size_t low, std::size_t high) {
  if (!value.is_string()) return false;
  const std::size_t size = text_of(value).size();
  return size >= low && size <= high;
}

bool is_tool_name(const JsonValue* value) {
  if (value == nullptr || !is_text_of_length(*value, 1, kMaxToolNameBytes)) return false;
  // Spelled-out ASCII ranges keep the test independent of the locale, and the bytes of a non-ASCII
  // UTF-8 letter fall outside them.
  return std::ranges::all_of(text_of(*value), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

Check check_image_part(const JsonValue& part) {
  const JsonValue* image = json::find_member(part, "image_url");
  if (image == nullptr || !image->is_object()) return refuse("INVALID_IMAGE");
  const JsonValue* url = json::find_member(*image, "url");
  if (!is_text(url)) return refuse("INVALID_IMAGE");
  // The comparison is case-sensitive and looks at the start and the marker only; the payload is
  // not decoded here. In "data:image/png;base64,AAAA" one ";" serves both tests: it ends the "png"
  // prefix and begins ";base64,". An inline image of another type, such as
  // "data:image/gif;base64,AAAA", gets the same refusal code as a remote address.
  const std::string_view text = text_of(*url);
  // Only inline images: a remote address would make the server fetch it.
  const bool inline_image =
      text.size() >= kMinImageUrlBytes && text.starts_with("data:image/") &&
      text.find(";base64,") != std::string_view::npos &&
      (text.starts_with("data:image/png;") || text.starts_with("data:image/jpeg;") ||
       text.starts_with("data:image/webp;"));
  if (!inline_image) return refuse("REMOTE_IMAGE_NOT_ALLOWED");
  return {};
}

Check check_content_parts(const JsonValue& parts, std::string_view role) {
  // An empty list is refused here, whereas an empty string as content is accepted by
  // `check_message`.
  if (parts.empty()) return refuse("INVALID_CONTENT");
  for (const auto& part : parts) {
    if (!part.is_object()) return refuse("INVALID_CONTENT");
    const JsonValue* type = json::find_member(part, "type");
    if (!is_text(type)) return refuse("INVALID_CONTENT");
    if (text_of(*type) == "text") {
      if (!is_text(json::find_member(part, "text"))) return refuse("INVALID_CONTENT");
    } else if (text_of(*type) == "image_url") {
      // The role is tested before the image itself, so an image in a system message answers
      // "INVALID_CONTENT" even when its URL is malformed too.
      if (role != "user") return refuse("INVALID_CONTENT");
      KORVEL_TRY(check_image_part(part));
    } else {
      return refuse("INVALID_CONTENT");
    }
  }
  return {};
}

Check check_message(const JsonValue& message) {
  static constexpr std::array<std::string_view, 5> keys{"role", "name", "content", "tool_calls",
                                                        "tool_call_id"};
  static constexpr std::array<std::string_view, 4> roles{"system", "user", "assistant", "tool"};
  // `keys_within` relies on the object test to its left; swapping the two would run it on values
  // that are not objects.
  if (!message.is_object() || !keys_within(message, keys)) return refuse("INVALID_MESSAGES");
  const JsonValue* role = json::find_member(message, "role");
  if (!is_text(role) || !one_of(text_of(*role), roles)) return refuse("INVALID_MESSAGES");
  const JsonValue* content = json::find_member(message, "content");
  // Missing and null content are treated alike. Only an assistant message may lack content, and
  // then `tool_calls` must be an array, as in a turn that calls tools without saying anything.
  if (content == nullptr || content->is_null()) {
    const JsonValue* calls = json::find_member(message, "tool_calls");
    if (text_of(*role) == "assistant" && calls != nullptr && calls->is_array()) return {};
    return refuse("INVALID_CONTENT");
  }
  if (content->is_string()) return {};
  if (content->is_array()) return check_content_parts(*content, text_of(*role));
  return refuse("INVALID_CONTENT");
}

Check check_messages(const JsonValue* messages) {
  if (messages == nullptr || !messages->is_array() || messages->empty() ||
      messages->size() > kMaxMessages) {
    return refuse("INVALID_MESSAGES");
  }
  for (const auto& message : *messages)
    KORVEL_TRY(check_message(message));
  return {};
}

bool is_chat_template_kwargs(const JsonValue& value) {
  if (!value.is_object()) return false;
  // An empty object passes, as there is no key to object to. It still counts as present when
  // `validate_chat_request` looks for a conflict with `reasoning_effort`.
  for (const auto& [key, flag] : value.items()) {
    if (key != "enable_thinking" || !flag.is_boolean()) return false;
  }
  return true;
}

bool is_stop(const JsonValue& value) {
  // A single text and a list share the same length rule, so an empty stop text is refused in
  // either form, and so is an empty list.
  if (value.is_string()) return is_text_of_length(value, 1, kMaxStopBytes);
  if (!value.is_array() || value.empty() || value.size() > kMaxStopTexts) return false;
  return std::ranges::all_of(
      value, [](const JsonValue& text) { return is_text_of_length(text, 1, kMaxStopBytes); });
}

bool is_stream_options(const JsonValue& value, const JsonValue* stream) {
  if (!value.is_object()) return false;
  for (const auto& [key, flag] : value.items()) {
    if (key != "include_usage" || !flag.is_boolean()) return false;
  }
  // The options are allowed only beside `stream` set to true; a missing or false `stream` refuses
  // even an empty options object.
  return stream != nullptr && stream->is_boolean() && stream->get<bool>();
}

// Checks one tool and records its name in `names`, which the caller shares across the whole list.
// A failed check may leave the name recorded, so the set is usable only if every tool passed;
// `check_tools` drops it on the first failure.
bool is_tool(const JsonValue& tool, std::set<std::string_view>& names) {
  static constexpr std::array<std::string_view, 2> tool_keys{"type", "function"};
  static constexpr std::array<std::string_view, 4> function_keys{"name", "description",
                                                                 "parameters", "strict"};
  if (!tool.is_object()) return false;
  const JsonValue* function = json::find_member(tool, "function");
  if (function == nullptr || !function->is_object()) return false;
  const JsonValue* name = json::find_member(*function, "name");
  if (!is_tool_name(name)) return false;
  if (!text_equals(json::find_member(tool, "type"), "function")) return false;
  if (!keys_within(tool, tool_keys)) return false;
  // `insert` reports false in `second` when the name is already there, which is how two tools with
  // the same name are refused. The stored view points into the request, not into a copy.
  if (!names.insert(text_of(*name)).second) return false;
  if (!keys_within(*function, function_keys)) return false;
  const JsonValue* description = json::find_member(*function, "description");
  if (description != nullptr && !description->is_string()) return false;
  const JsonValue* strict = json::find_member(*function, "strict");
  if (strict != nullptr && !strict->is_boolean()) return false;
  const JsonValue* parameters = json::find_member(*function, "parameters");
  // `parameters` may be left out, but when given it must be an object; its schema is checked with
  // depth starting at 0 from this object.
  return parameters == nullptr || (parameters->is_object() && check_local_schema(*parameters));
}

// The declared tool names, or "INVALID_TOOLS".
std::expected<std::set<std::string_view>, ValidationError> check_tools(const JsonValue& tools) {
  // Refusing an empty list means that a successful result holds at least one name.
  // `is_tool_choice` depends on this to read an empty set as "no tools given".
  if (!tools.is_array() || tools.empty() || tools.size() > kMaxTools) {
    return refuse("INVALID_TOOLS");
  }
  std::set<std::string_view> names;
  for (const auto& tool : tools) {
    if (!is_tool(tool, names)) return refuse("INVALID_TOOLS");
  }
  return names;
}

bool is_tool_choice(const JsonValue& choice, const std::set<std::string_view>& names) {
  // Without tools, only "none" makes sense: "auto" and "required" are refused here, although both
  // pass once a tool is declared.
  if (names.empty()) return choice.is_string() && text_of(choice) == "none";
  if (choice.is_string()) {
    const std::string_view text = text_of(choice);
    return text == "none" || text == "auto" || text == "required";
  }
  if (!choice.is_object() || !text_equals(json::find_member(choice, "type"), "function"))
    return false;
  const JsonValue* function = json::find_member(choice, "function");
  if (function == nullptr || !function->is_object()) return false;
  const JsonValue* name = json::find_member(*function, "name");
  // A forced function must be one of the declared tools, compared byte for byte, so the set has to
  // be filled before this runs.
  return is_text(name) && names.contains(text_of(*name));
}

bool is_response_format(const JsonValue& format) {
  static constexpr std::array<std::string_view, 2> keys{"type", "json_schema"};
  if (!format.is_object() || !keys_within(format, keys)) return false;
  const JsonValue* type = json::find_member(format, "type");
  if (!is_text(type)) return false;
  const std::string_view kind = text_of(*type);
  // These two kinds need nothing more; a `json_schema` member beside them passes the key check and
  // is not looked at.
  if (kind == "text" || kind == "json_object") return true;
  if (kind != "json_schema") return false;
  const JsonValue* schema_format = json::find_member(format, "json_schema");
  if (schema_format == nullptr || !schema_format->is_object()) return false;
  if (!is_text(json::find_member(*schema_format, "name"))) return false;
  const JsonValue* schema = json::find_member(*schema_format, "schema");
  // Unlike a tool's `parameters`, the schema is mandatory here, since this kind has no meaning
  // without one.
  return schema != nullptr && schema->is_object() && check_local_schema(*schema);
}

bool application_has_forbidden_character(std::string_view text) {
  return base::contains_control_character(text) || text.find_first_of("/\\") != text.npos;
}

}  // namespace

// Walks the schema depth first and stops at the first violation. Scalars count as a level too: an
// empty object at depth 64 passes, while a number inside it sits at depth 65 and fails.
bool check_local_schema(const JsonValue& schema, std::size_t depth) {
  // Tested before descending, which also bounds the recursion, however deeply the client nests its
  // schema.
  if (depth > kMaxSchemaDepth) return false;
  if (schema.is_object()) {
    for (const auto& [key, value] : schema.items()) {
      if (key == "$ref") {
        // `starts_with` is false for an empty text, so this one test also enforces that the
        // reference is not empty. The value of `$ref` is not descended into and adds no level.
        if (!value.is_string() || !text_of(value).starts_with('#')) return false;
      } else if (!check_local_schema(value, depth + 1)) {
        return false;
      }
    }
  } else if (schema.is_array()) {
    for (const auto& element : schema) {
      if (!check_local_schema(element, depth + 1)) return false;
    }
  }
  return true;
}

std::expected<void, ValidationError> validate_chat_request(const JsonValue& request) {
  if (!request.is_object()) return refuse("INVALID_REQUEST");
  // Runs before the value checks, so an unknown key is reported even when known ones are wrong as
  // well.
  if (!keys_within(request, kAcceptedKeys)) return refuse("UNSUPPORTED_PARAMETER");

  const JsonValue* context_window = json::find_member(request, "context_window");
  if (context_window != nullptr &&
      !is_unsigned_within(*context_window, kMinContextWindow, kMaxContextWindow)) {
    return refuse("INVALID_CONTEXT_WINDOW");
  }
  const JsonValue* kwargs = json::find_member(request, "chat_template_kwargs");
  if (kwargs != nullptr && !is_chat_template_kwargs(*kwargs)) {
    return refuse("INVALID_CHAT_TEMPLATE_KWARGS");
  }
  const JsonValue* model = json::find_member(request, "model");
  if (!is_text(model) || !is_valid_identifier(text_of(*model))) return refuse("INVALID_MODEL");
  KORVEL_TRY(check_messages(json::find_member(request, "messages")));

  const JsonValue* stream = json::find_member(request, "stream");
  if (stream != nullptr && !stream->is_boolean()) return refuse("INVALID_PARAMETER");
  static constexpr std::array<std::tuple<std::string_view, double, double>, 4> sampling{{
      {"temperature", 0.0, 2.0},
      {"top_p", 0.0, 1.0},
      {"presence_penalty", -2.0, 2.0},
      {"frequency_penalty", -2.0, 2.0},
  }};
  // One table drives the four checks, with both ends included: a `top_p` of 1 passes and 1.01 is
  // refused.
  for (const auto& [key, low, high] : sampling) {
    const JsonValue* value = json::find_member(request, key);
    if (value != nullptr && !is_number_within(*value, low, high)) {
      return refuse("INVALID_PARAMETER");
    }
  }
  const JsonValue* max_tokens = json::find_member(request, "max_tokens");
  const JsonValue* max_completion_tokens = json::find_member(request, "max_completion_tokens");
  // Both limits are checked for range before the conflict test, so `max_tokens` 0 beside a valid
  // `max_completion_tokens` answers "INVALID_PARAMETER", not "CONFLICTING_PARAMETERS".
  for (const JsonValue* limit : {max_tokens, max_completion_tokens}) {
    if (limit != nullptr && !is_unsigned_within(*limit, 1, kMaxOutputTokens)) {
      return refuse("INVALID_PARAMETER");
    }
  }
  // `build_engine_request` writes `max_completion_tokens` under the name `max_tokens`, so the
  // engine body has room for only one of them.
  if (max_tokens != nullptr && max_completion_tokens != nullptr) {
    return refuse("CONFLICTING_PARAMETERS");
  }
  const JsonValue* effort = json::find_member(request, "reasoning_effort");
  if (effort != nullptr) {
    if (!is_text(effort) || !one_of(text_of(*effort), kReasoningEfforts)) {
      return refuse("INVALID_REASONING_EFFORT");
    }
    // The effort makes `build_engine_request` replace `chat_template_kwargs`, so accepting both
    // would silently discard what the client put there.
    if (kwargs != nullptr) return refuse("CONFLICTING_PARAMETERS");
  }
  const JsonValue* seed = json::find_member(request, "seed");
  if (seed != nullptr && !is_signed_64(*seed)) return refuse("INVALID_PARAMETER");
  const JsonValue* parallel = json::find_member(request, "parallel_tool_calls");
  if (parallel != nullptr && !parallel->is_boolean()) return refuse("INVALID_PARAMETER");

  const JsonValue* stop = json::find_member(request, "stop");
  if (stop != nullptr && !is_stop(*stop)) return refuse("INVALID_STOP");
  const JsonValue* stream_options = json::find_member(request, "stream_options");
  if (stream_options != nullptr && !is_stream_options(*stream_options, stream)) {
    return refuse("INVALID_STREAM_OPTIONS");
  }

  // Stays empty when the request has no `tools`, which is the case `is_tool_choice` handles first.
  std::set<std::string_view> tool_names;
  if (const JsonValue* tools = json::find_member(request, "tools")) {
    tool_names = KORVEL_TRY(check_tools(*tools));
  }
  const JsonValue* choice = json::find_member(request, "tool_choice");
  if (choice != nullptr && !is_tool_choice(*choice, tool_names)) {
    return refuse("INVALID_TOOL_CHOICE");
  }
  const JsonValue* format = json::find_member(request, "response_format");
  if (format != nullptr && !is_response_format(*format)) return refuse("INVALID_RESPONSE_FORMAT");
  return {};
}

std::expected<std::optional<RequestMetadata>, ValidationError> validate_request_metadata(
    const JsonValue* metadata) {
  if (metadata == nullptr || metadata->is_null()) return std::nullopt;
  // The record is closed, so this one read covers unknown keys, wrong types and unknown category
  // spellings.
  auto read = json::read_json_value<RequestMetadata>(*metadata);
  if (!read) return refuse("INVALID_CLIENT_METADATA");
  RequestMetadata result;
  if (read->application) {
    const std::string& given = *read->application;
    // Runs on the text as given, before trimming, so a control character at either end is refused
    // instead of being trimmed away.
    if (application_has_forbidden_character(given)) return refuse("INVALID_CLIENT_METADATA");
    const std::string_view trimmed = base::trim_unicode_white_space(given);
    if (!trimmed.empty()) {
      // Both limits apply after trimming, and either can be the one that bites: 65 ASCII letters
      // are only 65 bytes but too many characters, while 64 three-byte characters make 192 bytes
      // and are too long. 64 two-byte letters, at 128 bytes, just fit.
      if (trimmed.size() > kMaxApplicationBytes ||
          base::count_scalar_values(trimmed) > kMaxApplicationScalars) {
        return refuse("INVALID_CLIENT_METADATA");
      }
      result.application = std::string(trimmed);
    }
  }
  // Dropping "unspecified" makes it equal to an absent category, so the next test can answer "no
  // metadata" for both.
  if (read->category && *read->category != Category::unspecified) result.category = read->category;
  if (!result.application && !result.category) return std::nullopt;
  return result;
}

std::expected<Provenance, ValidationError> resolve_provenance(
    std::optional<std::string_view> key_name, const std::optional<RequestMetadata>& metadata) {
  // A pointer avoids copying the text; it refers into `metadata` and is used only within this
  // call.
  const std::optional<std::string>* application = metadata ? &metadata->application : nullptr;
  const bool has_application = application != nullptr && application->has_value();
  Provenance provenance;
  provenance.category =
      metadata && metadata->category ? *metadata->category : Category::unspecified;
  if (key_name) {
    // Only the key name is trimmed, because the application was already trimmed during validation.
    // A key named " app " thus matches "app".
    if (has_application && base::trim_unicode_white_space(*key_name) != **application) {
      return refuse("APPLICATION_IDENTITY_MISMATCH");
    }
    // The key name wins and is kept exactly as configured, with any outer spaces, even when the
    // client declared nothing. With neither a key nor an application, the defaults stand: no name,
    // "unknown".
    provenance.application = std::string(*key_name);
    provenance.application_verification = ApplicationVerification::verified;
  } else if (has_application) {
    provenance.application = **application;
    provenance.application_verification = ApplicationVerification::declared;
  }
  return provenance;
}

base::Result<JsonValue> check_input_tokens_request(JsonValue body,
                                                   const ResponsesTranslation& translate) {
  if (!body.is_object()) return base::fail("INVALID_REQUEST", 400);
  if (!keys_within(body, kCountKeys)) return base::fail("UNSUPPORTED_PARAMETER", 400);
  if (const auto truncation = body.find("truncation"); truncation != body.end()) {
    // Decided before the removal, which would leave `truncation` pointing at a member that is
    // gone. A null or any other non-text value counts as not disabled.
    const bool disabled = truncation->is_string() && text_of(*truncation) == "disabled";
    json::remove_member_moving_last(body, "truncation");
    if (!disabled) return base::fail("UNSUPPORTED_TRUNCATION", 400);
  }
  body["store"] = false;
  // `translate` must hold a callable, because calling an empty `std::function` throws. The body is
  // moved, so it must not be used after this.
  return translate(std::move(body));
}

}  // namespace korvel::core
