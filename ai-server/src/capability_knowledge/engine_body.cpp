/*
 * Turns a chat request into the JSON body sent to the engine. The request is copied and its token
 * limit and reasoning effort are renamed. Then, when capability knowledge has a text profile
 * tested at the same effort, that profile's settings replace the derived thinking switch. Without
 * knowledge, an effort or a matching profile, the plain mapping stands. The output budget is
 * computed apart from the body, straight from the request.
 */
#include "korvel/server/capability_knowledge/engine_body.hpp"

#include <algorithm>
#include <utility>

#include "members.hpp"

namespace korvel::server::capability_knowledge {
namespace {

using base::json::JsonValue;
using members::at;
using members::is_text;

// The request's own mapping to the engine's names, before any default or tested profile.
JsonValue mapped_request(const JsonValue& request) {
  JsonValue body = request;
  base::json::remove_member_moving_last(body, "context_window");
  // When both limits are given, this one overwrites `max_tokens`: 100 here and 50 there yields
  // 100. The value is moved out first because the removal invalidates the iterator.
  if (const auto found = body.find("max_completion_tokens"); found != body.end()) {
    JsonValue limit = std::move(*found);
    base::json::remove_member_moving_last(body, "max_completion_tokens");
    body["max_tokens"] = std::move(limit);
  }
  if (const auto effort = body.find("reasoning_effort"); effort != body.end()) {
    // Only the string "none" turns thinking off; a value of another type turns it on.
    const bool thinking = !(effort->is_string() && effort->get_ref<const std::string&>() == "none");
    JsonValue switches = JsonValue::object();
    switches["enable_thinking"] = thinking;
    body["chat_template_kwargs"] = std::move(switches);
  }
  return body;
}

// The settings of the first text profile tested at `effort`, or null.
const JsonValue* tested_text_settings(const JsonValue& knowledge, const JsonValue& effort) {
  const JsonValue& profiles = at(knowledge, "profiles");
  if (!profiles.is_array()) return nullptr;
  // A profile without a domain counts as text, and the first match in list order wins.
  const auto profile = std::ranges::find_if(profiles, [&](const JsonValue& p) {
    return !is_text(at(p, "domain"), "images") &&
           base::json::json_equal(at(p, "settings", "reasoning_effort"), effort);
  });
  return profile == profiles.end() ? nullptr : &at(*profile, "settings");
}

}  // namespace

// A value that is not a non-negative integer is passed over, so the next key or the default
// decides.
std::uint64_t output_budget(const JsonValue& request) {
  for (const char* key : {"max_completion_tokens", "max_tokens"}) {
    if (const JsonValue* value = base::json::find_member(request, key)) {
      if (const auto budget = base::json::non_negative_integer(*value)) return *budget;
    }
  }
  return default_output_tokens;
}

JsonValue build_engine_body(const std::optional<JsonValue>& knowledge, const JsonValue& request) {
  JsonValue body = mapped_request(request);
  if (!body.is_object()) return body;
  if (!body.contains("max_tokens")) body["max_tokens"] = default_output_tokens;
  const JsonValue* effort = base::json::find_member(request, "reasoning_effort");
  if (!knowledge || effort == nullptr) return body;
  const JsonValue* settings = tested_text_settings(*knowledge, *effort);
  if (settings == nullptr) return body;
  // Dropped even when the tested settings name no switch, so the engine then gets none.
  base::json::remove_member_moving_last(body, "chat_template_kwargs");
  if (!settings->is_object()) return body;
  for (const auto& [key, value] : settings->items()) {
    // Settings use a flat dotted name, which becomes a nested object here. Settings outside the
    // three names handled in this loop are not copied.
    if (key == "chat_template_kwargs.enable_thinking") {
      JsonValue switches = JsonValue::object();
      switches["enable_thinking"] = value;
      body["chat_template_kwargs"] = std::move(switches);
    } else if (key == "reasoning_budget_tokens" || key == "reasoning_effort") {
      body[key] = value;
    }
  }
  return body;
}

}  // namespace korvel::server::capability_knowledge
