/*
 * Turns a Responses API request body into a chat completion request, plus a set of facts about it.
 * translate_responses_request has check_top_level refuse unsupported members first, then fills one
 * shared `chat` object through the map_ helpers. After that it resolves the model's target, builds
 * the messages from the body and validates the finished chat. The first refusal ends the
 * translation, so a later step can rely on what an earlier one checked. What remains of the body
 * at the end becomes the config in the facts.
 */
#include "korvel/server/responses/translation.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "korvel/core/chat_request.hpp"
#include "korvel/core/validation.hpp"
#include "korvel/server/reasoning/support.hpp"
#include "korvel/server/responses/input_conversation.hpp"
#include "korvel/server/targets/identity.hpp"
#include "korvel/server/targets/resolution.hpp"
#include "members.hpp"

namespace korvel::server::responses {

namespace {

using base::json::find_member;
using base::json::JsonValue;

constexpr std::size_t kMaxTools = 128;
constexpr std::uint64_t kMinContextWindow = 512;
// Both bounds are accepted values, and the upper one fits in 32 bits, which the cast in
// resolve_target depends on.
constexpr std::uint64_t kMaxContextWindow = 262144;

// An exact, case-sensitive match. Being listed only gets a member past the first check; its value
// is judged, if at all, by a later step.
bool is_accepted_key(std::string_view key) {
  static constexpr std::string_view keys[] = {"model",
                                              "input",
                                              "store",
                                              "instructions",
                                              "stream",
                                              "previous_response_id",
                                              "include",
                                              "tools",
                                              "tool_choice",
                                              "parallel_tool_calls",
                                              "temperature",
                                              "top_p",
                                              "max_output_tokens",
                                              "reasoning",
                                              "text",
                                              "context_window",
                                              "client_metadata"};
  return std::ranges::find(keys, key) != std::end(keys);
}

// A copy of `object` without `key`, its last member moved into the gap.
JsonValue without(JsonValue object, std::string_view key) {
  base::json::remove_member_moving_last(object, key);
  return object;
}

// Must run before the rest of the translation: it proves that the body is an object and that
// `stream` is a boolean when present, and translate_responses_request then reads both without
// checking again.
base::Result<void> check_top_level(const JsonValue& body) {
  if (!body.is_object()) return refuse("INVALID_REQUEST");
  for (const auto& member : body.items()) {
    if (!is_accepted_key(member.key())) return refuse("UNSUPPORTED_PARAMETER");
  }
  const JsonValue* store = find_member(body, "store");
  // The client has to send `store: false` itself. A missing member, null and true all get the same
  // refusal.
  if (store == nullptr || !store->is_boolean() || store->get<bool>())
    return refuse("RESPONSES_STORE_FALSE_REQUIRED");
  const JsonValue* previous = find_member(body, "previous_response_id");
  // An explicit null counts as not sent, so clients that serialize every field still pass.
  if (previous != nullptr && !previous->is_null())
    return refuse("UNSUPPORTED_PREVIOUS_RESPONSE_ID");
  // An empty array passes; a single element other than the one accepted string refuses the whole
  // request.
  if (const JsonValue* include = find_member(body, "include")) {
    if (!include->is_array()) return refuse("UNSUPPORTED_INCLUDE");
    for (const JsonValue& element : *include) {
      if (!text_equals(&element, "reasoning.encrypted_content"))
        return refuse("UNSUPPORTED_INCLUDE");
    }
  }
  const JsonValue* stream = find_member(body, "stream");
  if (stream != nullptr && !stream->is_boolean()) return refuse("INVALID_PARAMETER");
  return {};
}

// `reasoning_effort` from `reasoning`.
base::Result<void> map_reasoning(const JsonValue& reasoning, JsonValue& chat) {
  if (reasoning.is_null()) return {};
  if (!reasoning.is_object()) return refuse("INVALID_REQUEST");
  if (!has_only_keys(reasoning, {"effort", "context", "summary"}))
    return refuse("UNSUPPORTED_PARAMETER");
  // The accepted context values (null, "auto", "current_turn") are only tolerated: nothing is
  // written to `chat` for them.
  if (const JsonValue* context = find_member(reasoning, "context");
      context != nullptr && !context->is_null() && !text_equals(context, "auto") &&
      !text_equals(context, "current_turn"))
    return refuse("UNSUPPORTED_REASONING_PARAMETER");
  // A summary is accepted only as null, since any real value asks for something this translation
  // does not carry over.
  if (const JsonValue* summary = find_member(reasoning, "summary");
      summary != nullptr && !summary->is_null())
    return refuse("UNSUPPORTED_REASONING_PARAMETER");
  // The effort is copied without looking at its type or value; the checks on the finished chat in
  // translate_responses_request come later. Null leaves the member out altogether.
  if (const JsonValue* effort = find_member(reasoning, "effort");
      effort != nullptr && !effort->is_null())
    chat["reasoning_effort"] = *effort;
  return {};
}

// `response_format` from `text`.
base::Result<void> map_text(const JsonValue& text, JsonValue& chat) {
  if (!text.is_object()) return refuse("INVALID_REQUEST");
  if (!has_only_keys(text, {"format"})) return refuse("UNSUPPORTED_PARAMETER");
  const JsonValue* format = find_member(text, "format");
  // `text: {}` is valid and leaves `response_format` unset.
  if (format == nullptr) return {};
  if (!format->is_object()) return refuse("INVALID_REQUEST");
  if (!has_only_keys(*format, {"type", "name", "schema", "strict", "description"}))
    return refuse("UNSUPPORTED_PARAMETER");
  const std::string* type = text_member(*format, "type");
  if (type == nullptr || (*type != "text" && *type != "json_object" && *type != "json_schema"))
    return refuse("INVALID_RESPONSE_FORMAT");
  if (*type != "json_schema") {
    // `type` is known to be present here, so a size of 1 means it is the only member. {"type":
    // "text", "name": "x"} has size 2 and is refused, although `name` is a known key.
    if (format->size() != 1) return refuse("UNSUPPORTED_PARAMETER");
    chat["response_format"] = base::json::object_from_entries({{"type", *type}});
    return {};
  }
  const JsonValue* strict = find_member(*format, "strict");
  const JsonValue* description = find_member(*format, "description");
  // Both members are optional, but an explicit null fails these type tests, unlike the nulls
  // tolerated in map_reasoning.
  if ((strict != nullptr && !strict->is_boolean()) ||
      (description != nullptr && !description->is_string()))
    return refuse("INVALID_RESPONSE_FORMAT");
  // The flat form becomes a nested one: {"type": "json_schema", "name": "r", "schema": S} turns
  // into {"type": "json_schema", "json_schema": {"name": "r", "schema": S}}. `name` and `schema`
  // are moved over without being checked here.
  chat["response_format"] = base::json::object_from_entries(
      {{"type", "json_schema"}, {"json_schema", without(*format, "type")}});
  return {};
}

// `tools` in chat form; an empty list adds nothing.
base::Result<void> map_tools(const JsonValue& tools, JsonValue& chat) {
  // 128 tools pass and 129 are refused, before any single tool is looked at.
  if (!tools.is_array() || tools.size() > kMaxTools) return refuse("INVALID_TOOLS");
  if (tools.empty()) return {};
  JsonValue converted = JsonValue::array();
  for (const JsonValue& tool : tools) {
    if (!tool.is_object()) return refuse("INVALID_REQUEST");
    if (!has_only_keys(tool, {"type", "name", "description", "parameters", "strict"}))
      return refuse("UNSUPPORTED_PARAMETER");
    if (!text_equals(find_member(tool, "type"), "function")) return refuse("UNSUPPORTED_TOOL");
    const JsonValue* strict = find_member(tool, "strict");
    // Strictness has no default here: each tool must state true or false, so a missing or null
    // `strict` refuses the request.
    if (strict == nullptr || !strict->is_boolean()) return refuse("EXPLICIT_TOOL_STRICT_REQUIRED");
    // Same nesting as for `response_format`: every member but `type` moves under `function`.
    converted.push_back(base::json::object_from_entries(
        {{"type", "function"}, {"function", without(tool, "type")}}));
  }
  // Set only after the whole list has converted, so a refused tool leaves no partial list in
  // `chat`.
  chat["tools"] = std::move(converted);
  return {};
}

// A string is passed on as it is, with no check of the word itself here. An object must name a
// function and is nested: {"type": "function", "name": "f"} becomes {"type": "function",
// "function": {"name": "f"}}.
base::Result<void> map_tool_choice(const JsonValue& choice, JsonValue& chat) {
  if (choice.is_string()) {
    chat["tool_choice"] = choice;
    return {};
  }
  if (!choice.is_object()) return refuse("INVALID_REQUEST");
  if (!has_only_keys(choice, {"type", "name"})) return refuse("UNSUPPORTED_PARAMETER");
  if (!text_equals(find_member(choice, "type"), "function")) return refuse("INVALID_TOOL_CHOICE");
  chat["tool_choice"] = base::json::object_from_entries(
      {{"type", "function"},
       {"function",
        base::json::object_from_entries({{"name", base::json::member_or_null(choice, "name")}})}});
  return {};
}

// The model's target under the main lock: "INVALID_MODEL", "INVALID_CONTEXT_WINDOW" and the
// resolution's own errors.
base::Result<targets::ExecutionTarget> resolve_target(const ResponsesApi& api,
                                                      const JsonValue& body) {
  // Held until the function returns, so the target is resolved against one state of the records,
  // and let go before the messages are built.
  auto records = api.core.read();
  const std::string* model = text_member(body, "model");
  if (model == nullptr) return refuse("INVALID_MODEL");
  // Stays empty when the request names no window, which leaves the choice to the resolution. 511
  // and 262145 are refused rather than clamped.
  std::optional<std::uint32_t> window;
  if (const JsonValue* size = find_member(body, "context_window")) {
    const auto tokens = base::json::non_negative_integer(*size);
    if (!tokens || *tokens < kMinContextWindow || *tokens > kMaxContextWindow)
      return refuse("INVALID_CONTEXT_WINDOW");
    window = static_cast<std::uint32_t>(*tokens);
  }
  return targets::resolve_execution_target(core_state::inventory(*records), *model, window);
}

// The chat request as validation sees it: `reasoning_content` is the server's own member of
// a restored turn, which the chat format does not know.
JsonValue without_reasoning_text(JsonValue chat) {
  // Works on a by-value parameter, so the caller's chat keeps its `reasoning_content`; only the
  // copy given to validation loses it.
  for (JsonValue& message : chat["messages"])
    base::json::remove_member_moving_last(message, "reasoning_content");
  return chat;
}

}  // namespace

base::Result<Translated> translate_responses_request(const ResponsesApi& api,
                                                     const http::Auth& caller, JsonValue body) {
  KORVEL_TRY(check_top_level(body));
  JsonValue chat = JsonValue::object();
  // A missing model is not refused here but in resolve_target, with "INVALID_MODEL".
  chat["model"] = base::json::member_or_null(body, "model");
  chat["messages"] = JsonValue::array();
  const JsonValue* stream = find_member(body, "stream");
  // The chat request always states `stream`; a body without it gets false.
  chat["stream"] = stream != nullptr && stream->get<bool>();
  // Copied unchecked under the same names; the window's range is tested in resolve_target.
  for (const char* key : {"context_window", "temperature", "top_p", "parallel_tool_calls"}) {
    if (const JsonValue* value = find_member(body, key)) chat[key] = *value;
  }
  if (const JsonValue* budget = find_member(body, "max_output_tokens"))
    chat["max_completion_tokens"] = *budget;
  if (const JsonValue* reasoning = find_member(body, "reasoning"))
    KORVEL_TRY(map_reasoning(*reasoning, chat));
  if (const JsonValue* text = find_member(body, "text")) KORVEL_TRY(map_text(*text, chat));
  if (const JsonValue* tools = find_member(body, "tools")) KORVEL_TRY(map_tools(*tools, chat));
  if (const JsonValue* choice = find_member(body, "tool_choice"))
    KORVEL_TRY(map_tool_choice(*choice, chat));

  const targets::ExecutionTarget target = KORVEL_TRY(resolve_target(api, body));
  // Needed before the messages, because build_chat_messages takes the fingerprint as input.
  const std::string fingerprint = targets::capability_identity(target);
  chat["messages"] = KORVEL_TRY(build_chat_messages(api, caller, body, fingerprint));
  // Comes after the messages are in place, so validation sees the complete request and not the
  // empty array set at the start.
  KORVEL_TRY(core::as_api_result(core::validate_chat_request(without_reasoning_text(chat))));
  KORVEL_TRY(reasoning::check_reasoning_effort(target.knowledge, chat));
  const bool verified = is_verified_client_key(caller);
  // Only the exact effort "medium" needs a verified client key; other values are left to
  // check_reasoning_effort above.
  if (text_equals(find_member(chat, "reasoning_effort"), "medium") && !verified)
    return refuse("REASONING_CLIENT_KEY_REQUIRED");

  // The body is given up here, so everything that reads it has to come earlier.
  JsonValue config = std::move(body);
  // Must be read before the loop below removes `context_window`, or every request would look
  // automatic.
  const bool auto_context = find_member(config, "context_window") == nullptr;
  for (const char* key :
       {"input", "client_metadata", "context_window", "previous_response_id", "include"})
    base::json::remove_member_moving_last(config, key);
  targets::ResponsesFacts facts;
  facts.owner = caller.identity;
  facts.verified_key = verified;
  facts.fingerprint = fingerprint;
  // Covers all messages, including any `reasoning_content`, since validation only removed that
  // from a copy. It has to be taken before `chat` is moved into the result.
  facts.prefix = history_digest(chat["messages"], chat["messages"].size());
  facts.config = std::move(config);
  facts.automatic_context = auto_context;
  return Translated{std::move(chat), std::move(facts)};
}

}  // namespace korvel::server::responses
