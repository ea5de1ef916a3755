/*
 * Turns stored reasoning knowledge and tested profiles, both held as JSON, into answers about
 * which reasoning efforts a model takes. The report built by reasoning_support_json is also what
 * check_reasoning_effort consults, so a request is judged by the same list a client is shown. The
 * profile functions work on single profiles, and tested_reasoning_efforts gathers their efforts
 * into one list. Nothing here keeps state; missing or wrongly typed members mostly count as absent
 * rather than as errors.
 */
#include "korvel/server/reasoning/support.hpp"

#include <algorithm>

namespace korvel::server::reasoning {
namespace {

using base::json::find_member;
using base::json::JsonValue;
using base::json::member_or_null;

}  // namespace

JsonValue reasoning_support_json(const std::optional<JsonValue>& known) {
  JsonValue support = JsonValue::object();
  // Without knowledge the report still has a full shape, but with an empty efforts list, which
  // makes check_reasoning_effort refuse any stated effort. This form carries no "reason" member.
  if (!known) {
    support["state"] = "unknown";
    support["efforts"] = JsonValue::array();
    support["continuity"] = false;
    support["evidence"] = nullptr;
    return support;
  }
  const JsonValue& knowledge = *known;
  support["state"] = member_or_null(knowledge, "state");
  support["efforts"] = member_or_null(knowledge, "efforts");
  support["continuity"] = member_or_null(knowledge, "continuity");
  // The evidence is reduced to its digest: a "sha256" of "ab12" is reported as "sha256:ab12", and
  // anything but a string gives null.
  const JsonValue* evidence = find_member(knowledge, "evidence");
  const JsonValue* digest = evidence != nullptr ? find_member(*evidence, "sha256") : nullptr;
  support["evidence"] = digest != nullptr && digest->is_string()
                            ? JsonValue("sha256:" + digest->get<std::string>())
                            : JsonValue(nullptr);
  support["reason"] = member_or_null(knowledge, "reason");
  return support;
}

base::Result<void> check_reasoning_effort(const std::optional<JsonValue>& knowledge,
                                          const JsonValue& request) {
  const JsonValue* effort = find_member(request, "reasoning_effort");
  // A request that names no effort passes whatever is known. An explicit null is a stated value
  // and has to be in the list like any other.
  if (effort == nullptr) return {};
  const JsonValue support = reasoning_support_json(knowledge);
  const JsonValue& efforts = support.at("efforts");
  if (efforts.is_array() && std::ranges::any_of(efforts, [&](const JsonValue& e) {
        return base::json::json_equal(e, *effort);
      }))
    return {};
  return base::fail("UNSUPPORTED_REASONING_EFFORT", 400);
}

// Takes the running count and returns it increased, so it can be folded over a list of messages.
// Content given as a plain string adds nothing.
std::uint64_t count_image_parts(std::uint64_t count, const JsonValue& message) {
  const JsonValue* content = find_member(message, "content");
  if (content == nullptr || !content->is_array()) return count;
  for (const JsonValue& part : *content) {
    const JsonValue* type = find_member(part, "type");
    if (type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "image_url")
      ++count;
  }
  return count;
}

std::optional<std::string> profile_reasoning_effort(const JsonValue& profile) {
  const JsonValue* settings = find_member(profile, "settings");
  const JsonValue* effort =
      settings != nullptr ? find_member(*settings, "reasoning_effort") : nullptr;
  if (effort == nullptr || !effort->is_string()) return std::nullopt;
  return effort->get<std::string>();
}

bool profile_matches_effort(const std::optional<JsonValue>& effort, const JsonValue& profile) {
  const JsonValue* settings = find_member(profile, "settings");
  if (effort) {
    const JsonValue* stated =
        settings != nullptr ? find_member(*settings, "reasoning_effort") : nullptr;
    // A profile that states no effort is compared as null, so a requested JSON null matches it.
    return base::json::json_equal(stated != nullptr ? *stated : JsonValue(nullptr), *effort);
  }
  // With no effort asked for, empty settings are not enough: the profile must also record that
  // leaving the effort out was tested.
  const JsonValue* omission = find_member(profile, "omission");
  return settings != nullptr && settings->is_object() && settings->empty() && omission != nullptr &&
         omission->is_string() && omission->get_ref<const std::string&>() == "tested";
}

std::vector<std::string> tested_reasoning_efforts(const JsonValue& profiles) {
  std::vector<std::string> efforts;
  if (!profiles.is_array()) return efforts;
  for (const JsonValue& profile : profiles) {
    const JsonValue* capabilities = find_member(profile, "capabilities");
    const JsonValue* reasoning =
        capabilities != nullptr ? find_member(*capabilities, "reasoning") : nullptr;
    if (reasoning == nullptr || !reasoning->is_string() ||
        reasoning->get_ref<const std::string&>() != "supported")
      continue;
    if (auto effort = profile_reasoning_effort(profile)) efforts.push_back(std::move(*effort));
  }
  // unique drops only neighbouring repeats, so sorting comes first: low, high, low becomes high,
  // low, low and then high, low. The order is alphabetical, not by strength.
  std::ranges::sort(efforts);
  const auto repeats = std::ranges::unique(efforts);
  efforts.erase(repeats.begin(), repeats.end());
  return efforts;
}

}  // namespace korvel::server::reasoning
