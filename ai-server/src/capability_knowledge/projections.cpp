/*
 * Reduces capability knowledge to small JSON lists and objects with a fixed set of members. The
 * list projections copy chosen members of each element in input order, while profile summaries
 * also sort and deduplicate their assertions. Sorting goes by the compact JSON text of an element,
 * so the result does not depend on the order in which distinct assertions were listed.
 */
#include "korvel/server/capability_knowledge/projections.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace korvel::server::capability_knowledge {
namespace {

using base::json::JsonValue;
using base::json::member_or_null;

// Each key gets a member in the entry even if the element lacks it, so entries of one list share
// the same shape.
JsonValue entry_of(const JsonValue& element, std::initializer_list<const char*> keys) {
  JsonValue entry = JsonValue::object();
  for (const char* key : keys)
    entry[key] = member_or_null(element, key);
  return entry;
}

JsonValue map_list(JsonList elements, std::initializer_list<const char*> keys) {
  JsonValue out = JsonValue::array();
  for (const JsonValue& element : elements)
    out.push_back(entry_of(element, keys));
  return out;
}

}  // namespace

JsonValue limit_entries(JsonList limits) {
  return map_list(limits, {"metric", "relation", "value"});
}

JsonValue setting_entries(JsonList settings, const ControlTable& controls) {
  JsonValue out = JsonValue::array();
  for (const JsonValue& setting : settings) {
    // A setting whose control id is missing, not a string or not in the table still yields an
    // entry, with a null parameter. The output therefore has one entry per setting.
    const JsonValue* id = base::json::find_member(setting, "controlId");
    const auto control = id != nullptr && id->is_string()
                             ? controls.find(id->get_ref<const std::string&>())
                             : controls.end();
    JsonValue entry = JsonValue::object();
    entry["parameter"] =
        control != controls.end() ? member_or_null(*control->second, "parameter") : JsonValue();
    entry["value"] = member_or_null(setting, "value");
    out.push_back(std::move(entry));
  }
  return out;
}

JsonValue assertion_summaries(JsonList assertions) {
  return map_list(assertions, {"capability", "state"});
}

// A capability without a recorded state reads "unknown", also when the whole `capabilities` member
// is missing.
JsonValue model_capability_summary(const JsonValue& knowledge) {
  const JsonValue* capabilities = base::json::find_member(knowledge, "capabilities");
  JsonValue summary = JsonValue::object();
  for (const char* name : summary_capabilities) {
    const JsonValue* state =
        capabilities != nullptr ? base::json::find_member(*capabilities, name) : nullptr;
    summary[name] = state != nullptr ? *state : JsonValue("unknown");
  }
  return summary;
}

JsonValue profile_summaries(JsonList profiles) {
  JsonValue out = JsonValue::array();
  for (const JsonValue& profile : profiles) {
    JsonValue summary = entry_of(profile, {"domain", "settings", "omission", "scope"});
    JsonValue list = assertion_summaries(member_array(profile, "assertions"));
    sort_canonically_unique(list);
    summary["assertions"] = std::move(list);
    out.push_back(std::move(summary));
  }
  return out;
}

// Order is that of the text, not of numeric value: 10 sorts before 9 because "1" is less than "9".
void sort_canonically(JsonValue& array) {
  std::vector<std::pair<std::string, JsonValue>> keyed;
  keyed.reserve(array.size());
  // The text is written before the pair's constructor moves the element away; each element is
  // serialised once, not per comparison.
  for (JsonValue& element : array)
    keyed.emplace_back(base::json::write_json_compact(element), std::move(element));
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, JsonValue>::first);
  array = JsonValue::array();
  for (auto& [text, element] : keyed)
    array.push_back(std::move(element));
}

// Comparing with the last kept element alone is enough because sorting puts elements with the same
// text side by side.
void sort_canonically_unique(JsonValue& array) {
  sort_canonically(array);
  JsonValue kept = JsonValue::array();
  for (JsonValue& element : array) {
    if (!kept.empty() && base::json::json_equal(kept.back(), element)) continue;
    kept.push_back(std::move(element));
  }
  array = std::move(kept);
}

}  // namespace korvel::server::capability_knowledge
