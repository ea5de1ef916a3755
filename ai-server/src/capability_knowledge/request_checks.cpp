/*
 * Decides how a request relates to what is known about a model. One check refuses requests whose
 * needed capabilities are withdrawn, unsupported or not shown as supported. Another step records
 * which assertions and evidence back the request, and a last one tells whether the request runs
 * under a tested profile. All three compare the request's reasoning effort with the profiles and
 * count its image parts. Limits on an assertion are measured against the request and the context
 * window, so that an assertion can apply to some requests and not to others.
 */
#include <algorithm>
#include <set>

#include "korvel/server/capability_knowledge/effective.hpp"
#include "korvel/server/capability_knowledge/engine_body.hpp"
#include "korvel/server/capability_knowledge/strict_json.hpp"
#include "korvel/server/reasoning/support.hpp"
#include "members.hpp"

namespace korvel::server::capability_knowledge {
namespace {

using base::json::find_member;
using base::json::json_equal;
using base::json::JsonValue;
using members::at;
using members::is_text;
using members::text;

// The running count goes into each call and comes back increased, so the result is the total over
// all messages.
std::uint64_t image_parts(const JsonValue& request) {
  std::uint64_t count = 0;
  for (const JsonValue& message : member_array(request, "messages"))
    count = reasoning::count_image_parts(count, message);
  return count;
}

std::optional<JsonValue> requested_effort(const JsonValue& request) {
  const JsonValue* effort = find_member(request, "reasoning_effort");
  if (effort == nullptr) return std::nullopt;
  return *effort;
}

bool has_key(const JsonValue& value, std::string_view key) {
  return find_member(value, key) != nullptr;
}

// Reads the profile's `capabilities` map, not its `assertions` list; a missing entry matches no
// state.
bool gives(const JsonValue& profile, std::string_view capability, std::string_view state) {
  return is_text(at(at(profile, "capabilities"), capability), state);
}

// The profile's settings.reasoning_effort (null when absent) equals the effort; without one,
// its settings are an empty object.
bool settings_match_effort(const std::optional<JsonValue>& effort, const JsonValue& profile) {
  // With an effort, the profile's other settings are ignored here. Without one, a single setting
  // of whatever kind already rules the profile out.
  const JsonValue& settings = at(profile, "settings");
  if (effort) return json_equal(at(settings, "reasoning_effort"), *effort);
  return settings.is_object() && settings.empty();
}

bool has_context_limit(const JsonValue& assertion) {
  return std::ranges::any_of(member_array(assertion, "limits"), [](const JsonValue& l) {
    return is_text(at(l, "metric"), "contextTokens");
  });
}

JsonList knowledge_profiles(const JsonValue& knowledge) {
  return member_array(knowledge, "profiles");
}

}  // namespace

// An assertion without limits holds. Otherwise all its limits must hold, and one that cannot be
// measured makes the whole assertion fail to hold.
bool assertion_limits_hold(const JsonValue& assertion, std::uint64_t window,
                           const JsonValue& request) {
  for (const JsonValue& limit : member_array(assertion, "limits")) {
    const std::string_view metric = text(at(limit, "metric"));
    std::uint64_t measured = 0;
    if (metric == "images") {
      measured = image_parts(request);
    } else if (metric == "concurrency") {
      // Counts just the request at hand, so a maximum of 1 or more holds and a minimum of 2 does
      // not.
      measured = 1;
    } else if (metric == "outputTokens") {
      measured = output_budget(request);
    } else if (metric == "contextTokens") {
      measured = window;
    } else {
      return false;  // toolCalls, schemaDepth, aggregateTokens: nothing here measures them
    }
    const JsonValue& value = at(limit, "value");
    if (!value.is_number_unsigned()) return false;
    // Every relation other than "minimum" is treated as an upper bound. With 3 images, a bound of
    // 4 holds as a maximum (3 <= 4) and fails as a minimum (3 >= 4).
    const bool holds = is_text(at(limit, "relation"), "minimum")
                           ? measured >= value.get<std::uint64_t>()
                           : measured <= value.get<std::uint64_t>();
    if (!holds) return false;
  }
  return true;
}

// Without knowledge there is nothing to check and the request passes. Withdrawn knowledge is
// refused first, whatever the request asks for. After that each needed capability is judged in the
// order it was added, and the first failure is returned.
base::Result<void> check_request_capabilities(const std::optional<JsonValue>& known,
                                              std::uint64_t window, const JsonValue& request,
                                              RequestShape shape) {
  if (!known) return {};
  const JsonValue& knowledge = *known;
  if (is_text(at(knowledge, "knowledge_status"), "withdrawn"))
    return base::fail("CAPABILITY_QUALIFICATION_WITHDRAWN", 409);
  const auto effort = requested_effort(request);
  // Holds pointers into the knowledge, which must stay unchanged while they are in use.
  std::vector<const JsonValue*> selected;
  for (const JsonValue& profile : knowledge_profiles(knowledge))
    if (reasoning::profile_matches_effort(effort, profile)) selected.push_back(&profile);

  const JsonValue& tools = at(request, "tools");
  const bool uses_tools = tools.is_array() && !tools.empty();
  const JsonValue& format = at(request, "response_format", "type");
  std::vector<std::string_view> needed;
  // Streaming is demanded only when the request's shape has `responses` set; other streamed
  // requests pass without this check.
  if (at(request, "stream").is_boolean() && at(request, "stream").get<bool>() && shape.responses)
    needed.push_back("streaming");
  if (effort) needed.push_back("reasoning");
  if (uses_tools) needed.push_back("tools.single");
  // Parallel calls count as wanted unless the request sets this to false, so a request with tools
  // and no such member needs both tool capabilities.
  const JsonValue& parallel = at(request, "parallel_tool_calls");
  if (uses_tools && !(parallel.is_boolean() && !parallel.get<bool>()))
    needed.push_back("tools.multiple");
  if (is_text(format, "json_object")) needed.push_back("structured.json");
  if (is_text(format, "json_schema")) needed.push_back("structured.json_schema");
  if (image_parts(request) > 0) needed.push_back("vision");
  if (std::ranges::any_of(member_array(request, "messages"), [](const JsonValue& m) {
        return m.is_object() && has_key(m, "reasoning_content");
      }))
    needed.push_back("reasoning.continuity");

  for (const std::string_view capability : needed) {
    bool supported = std::ranges::any_of(
        selected, [&](const JsonValue* p) { return gives(*p, capability, "supported"); });
    // For images, tools and structured output, support in a profile with a different effort is
    // enough. Streaming and both reasoning capabilities must be supported by a profile that
    // matches the effort.
    if (!supported && (capability == "vision" || capability.starts_with("tools.") ||
                       capability.starts_with("structured.")))
      supported = std::ranges::any_of(knowledge_profiles(knowledge), [&](const JsonValue& p) {
        return gives(p, capability, "supported");
      });
    for (const JsonValue* profile : selected) {
      for (const JsonValue& assertion : member_array(*profile, "assertions")) {
        // An unsupported assertion outweighs support found above, and `declared_state` alone is
        // enough for it even if `state` says otherwise.
        if (!is_text(at(assertion, "capability"), capability) ||
            !(is_text(at(assertion, "state"), "unsupported") ||
              is_text(at(assertion, "declared_state"), "unsupported")))
          continue;
        // With automatic context, assertions bounded by context tokens are left out, so the window
        // passed in cannot cause this refusal.
        if (shape.automatic_context && has_context_limit(assertion)) continue;
        // The refusal applies only inside the assertion's limits. If vision is unsupported from a
        // minimum of 5 images, a request with 6 is refused here, while one with 3 goes on to the
        // support check below.
        if (assertion_limits_hold(assertion, window, request))
          return base::fail("CAPABILITY_UNAVAILABLE", 400);
      }
    }
    if (!supported) return base::fail("CAPABILITY_SCOPE_UNQUALIFIED", 400);
  }
  return {};
}

// Gathers ids of supported assertions over all profiles and stores them in the knowledge itself,
// replacing earlier lists.
void collect_request_assertions(JsonValue& knowledge, const JsonValue& request,
                                RequestShape shape) {
  const auto effort = requested_effort(request);
  const bool images = image_parts(request) > 0;
  const bool streamed = at(request, "stream").is_boolean() && at(request, "stream").get<bool>();
  // Sets drop ids that several profiles share and give the output a sorted order that does not
  // depend on profile order.
  std::set<std::string> assertion_ids;
  std::set<std::string> evidence_ids;
  for (const JsonValue& profile : knowledge_profiles(knowledge)) {
    const bool matches = settings_match_effort(effort, profile);
    for (const JsonValue& assertion : member_array(profile, "assertions")) {
      if (!is_text(at(assertion, "state"), "supported")) continue;
      const std::string_view capability = text(at(assertion, "capability"));
      bool included = false;
      // Capabilities tied to how the model runs need a profile with matching settings. Images,
      // tools and response formats need only be used by the request, so profiles tested at other
      // efforts contribute too. A capability not named in this chain is left out.
      if (capability == "text" || capability == "termination" || capability == "render.exact" ||
          capability == "render.schema_order")
        included = matches;
      else if (capability == "reasoning")
        included = matches && effort.has_value();
      else if (capability == "streaming")
        included = matches && streamed;
      else if (capability == "reasoning.continuity")
        included = matches && shape.responses;
      else if (capability == "tokens.count_exact")
        included = matches && is_text(at(profile, "domain"), "images") == images;
      else if (capability == "vision")
        included = images;
      else if (capability == "tools.single" || capability == "tools.multiple")
        included = has_key(request, "tools");
      else if (capability == "structured.json" || capability == "structured.json_schema")
        included = has_key(request, "response_format");
      if (!included) continue;
      assertion_ids.emplace(text(at(assertion, "id")));
      for (const JsonValue& ref : member_array(assertion, "case_refs"))
        evidence_ids.emplace(text(at(ref, "evidenceId")));
    }
  }
  JsonValue assertions = JsonValue::array();
  for (const std::string& id : assertion_ids)
    assertions.push_back(id);
  JsonValue evidence = JsonValue::array();
  for (const std::string& id : evidence_ids)
    evidence.push_back(id);
  // Written only after the loops, which read profiles from this same object; adding members
  // earlier could invalidate what they refer to.
  knowledge["assertion_ids"] = std::move(assertions);
  knowledge["evidence_ids"] = std::move(evidence);
}

// Text requests need a profile that matches in effort and domain and supports exact token
// counting. Image requests must also have the same applied settings and fit the limits of the
// counting assertion. Without knowledge, only requests without images match.
bool request_matches_tested_profile(const std::optional<JsonValue>& knowledge, std::uint64_t window,
                                    const JsonValue& request) {
  const bool images = image_parts(request) > 0;
  if (!knowledge) return !images;
  const auto effort = requested_effort(request);
  const JsonValue& template_switches = at(request, "chat_template_kwargs");
  // Template switches sent without an effort change the engine's behaviour in a way the effort
  // comparison below would not notice.
  if (!effort && template_switches.is_object() && !template_switches.empty()) return false;
  for (const JsonValue& profile : knowledge_profiles(*knowledge)) {
    if (!settings_match_effort(effort, profile)) continue;
    if (is_text(at(profile, "domain"), "images") != images) continue;
    // Leaving the effort out is itself a case to be tested: an image profile must say so in
    // `omission`.
    if (images && !effort && !is_text(at(profile, "omission"), "tested")) continue;
    if (!gives(profile, "tokens.count_exact", "supported")) continue;
    if (!images) return true;
    // Compares what would really be sent. The body takes its settings from the first text profile
    // at this effort, so an image profile tested with other settings must not match.
    const JsonValue body = build_engine_body(knowledge, request);
    // Rebuilds the flat form used in profiles: a nested `enable_thinking` of true becomes
    // "chat_template_kwargs.enable_thinking": true. Members absent from the body stay absent,
    // since a null would break the equality.
    JsonValue applied = JsonValue::object();
    for (const char* key : {"reasoning_effort", "reasoning_budget_tokens"})
      if (const JsonValue* value = find_member(body, key)) applied[key] = *value;
    if (const JsonValue* thinking =
            find_member(at(body, "chat_template_kwargs"), "enable_thinking"))
      applied["chat_template_kwargs.enable_thinking"] = *thinking;
    if (!json_equal(applied, at(profile, "settings"))) continue;
    if (std::ranges::any_of(member_array(profile, "assertions"), [&](const JsonValue& a) {
          return is_text(at(a, "capability"), "tokens.count_exact") &&
                 is_text(at(a, "state"), "supported") && assertion_limits_hold(a, window, request);
        }))
      return true;
  }
  return false;
}

}  // namespace korvel::server::capability_knowledge
