/*
 * Decides whether an exact token count claim about a model is backed by stored evidence.
 * count_assertion_qualifies checks that the assertion claims a supported, known prompt token
 * count, turns the profile's settings into a flat parameter map, finds the engine the
 * qualification names, and tries the case references until one proves the claim. case_ref_proves
 * follows a reference from its evidence record to the stored report, ties that report to the same
 * adapter, model and engine, and checks its counts. A missing link in this chain gives a plain
 * false, with no reason attached.
 */
#include <algorithm>
#include <map>

#include "korvel/base/crypto/base64url.hpp"
#include "korvel/server/capability_knowledge/knowledge_entry.hpp"
#include "korvel/server/capability_knowledge/strict_json.hpp"
#include "members.hpp"

namespace korvel::server::capability_knowledge {
namespace {

using base::json::json_equal;
using base::json::JsonValue;
using members::at;
using members::is_text;
using members::text;

using Settings = std::map<std::string, JsonValue>;

// Both maps iterate in key order, so walking them in step compares like with like. A setting
// present with a null value differs from one left out, because the sizes then differ.
bool same_settings(const Settings& a, const Settings& b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](const auto& x, const auto& y) {
           return x.first == y.first && json_equal(x.second, y.second);
         });
}

// The engine settings of one tested profile of an evidence report, or none when they hold a
// member the counting rules do not know.
std::optional<Settings> normalised_settings(const JsonValue& tested) {
  const JsonValue& settings = at(tested, "settings");
  // An empty object passes and gives an empty map, which matches a profile that sets nothing.
  if (!settings.is_object()) return std::nullopt;
  Settings out;
  for (const auto& [name, value] : settings.items()) {
    if (name == "reasoning_effort" || name == "reasoning_budget_tokens") {
      out[name] = value;
    } else if (name == "chat_template_kwargs" && value.is_object() && value.size() == 1 &&
               value.contains("enable_thinking")) {
      // Flattened so the key can equal a control's parameter name in the wanted map:
      // enable_thinking = true inside chat_template_kwargs becomes
      // "chat_template_kwargs.enable_thinking" = true. A second template argument would be lost
      // here, hence the one-member condition.
      out["chat_template_kwargs.enable_thinking"] = value.at("enable_thinking");
    } else {
      // Skipping an unknown setting would let a run with extra settings pass as a match, so the
      // whole tested profile is refused.
      return std::nullopt;
    }
  }
  return out;
}

// Checks run from the outside in: evidence record, stored bytes, report identity, settings, then
// counts. A failure rules out this reference alone, and the caller goes on to the next one.
bool case_ref_proves(const KnowledgeEntry& entry, const JsonValue& engine, const JsonValue& profile,
                     const JsonValue& assertion, const JsonValue& ref, const Settings& wanted) {
  const JsonValue& document = entry.document;
  const JsonList records = member_array(document, "evidence");
  if (records.empty()) return false;
  const auto record = std::ranges::find_if(records, [&](const JsonValue& e) {
    return json_equal(at(e, "id"), at(ref, "evidenceId")) &&
           is_text(at(e, "protocol", "id"), "local-ai.native-capabilities") &&
           is_text(at(e, "protocol", "version"), "1.0.1") &&
           json_equal(at(e, "adapter"), at(profile, "adapter"));
  });
  if (record == records.end()) return false;
  // References are looked up by digest and hold base64 text, so the report must be found, decoded
  // and parsed before its fields can be read.
  const auto stored = entry.references.find(text(at(*record, "artifact", "sha256")));
  if (stored == entry.references.end()) return false;
  const auto bytes = base::crypto::decode_base64_canonical(stored->second);
  if (!bytes) return false;
  const auto parsed = parse_capability_json(*bytes, kEvidenceFileLimit);
  if (!parsed) return false;
  const JsonValue& report = *parsed;

  if (!json_equal(at(report, "adapter"), at(profile, "adapter"))) return false;
  const JsonValue& context = at(report, "conditions", "contextTokens");
  if (!context.is_number_unsigned() || context.get<std::uint64_t>() < 1) return false;
  const std::uint64_t limit = context.get<std::uint64_t>();
  if (!is_text(at(report, "protocolVersion"), "1.0.1")) return false;
  const JsonValue& subject = at(document, "subject");
  if (!json_equal(at(report, "sourceManifestSha256"), at(subject, "manifest", "sha256")))
    return false;
  // A report made with any listed build of the engine will do here; matching the installed build
  // is left to effective.cpp.
  if (std::ranges::none_of(member_array(engine, "builds"), [&](const JsonValue& b) {
        return json_equal(at(b, "manifest", "sha256"), at(report, "engineManifestSha256"));
      }))
    return false;
  for (const char* key : {"model", "version", "platform", "architecture"}) {
    if (!json_equal(at(report, "subject", key), at(subject, key))) return false;
  }

  const JsonList tested = member_array(report, "testedProfiles");
  // The settings must be the same set with the same values; a tested profile with one setting more
  // or less does not stand in for the wanted one.
  const auto matched = std::ranges::find_if(tested, [&](const JsonValue& t) {
    const auto settings = normalised_settings(t);
    return settings && same_settings(*settings, wanted);
  });
  if (matched == tested.end()) return false;

  const JsonList refs = member_array(assertion, "caseRefs");
  const JsonList cases = member_array(report, "cases");
  const auto counting = std::ranges::find_if(cases, [&](const JsonValue& c) {
    return std::ranges::any_of(
               refs,
               [&](const JsonValue& r) { return json_equal(at(c, "id"), at(r, "caseId")); }) &&
           is_text(at(c, "capability"), "tokens.count_exact") &&
           is_text(at(c, "outcome"), "passed");
  });
  if (counting == cases.end()) return false;
  const JsonList comparisons = member_array(at(*counting, "observations"), "comparisons");
  if (comparisons.empty()) return false;
  // All comparisons of the case must hold, including those made under other profiles. With
  // contextTokens 4096, expected 512 and actual 512 pass, while 512 against 511, or 5000 against
  // 5000, fails the reference.
  for (const JsonValue& comparison : comparisons) {
    const JsonValue& expected = at(comparison, "expectedPromptTokens");
    if (!expected.is_number_unsigned() || expected.get<std::uint64_t>() < 1 ||
        expected.get<std::uint64_t>() > limit ||
        !json_equal(at(comparison, "actualPromptTokens"), expected))
      return false;
  }

  // The comparisons made under the matched profile: "<case id>", "-call" or "-result".
  const auto belongs = [&](const JsonValue& comparison) {
    const JsonValue& id = at(comparison, "id");
    if (!id.is_string()) return false;
    // The link to a profile goes through the case ids: if case "c1" has the matched profile's id,
    // then "c1", "c1-call" and "c1-result" belong, and "c1-other" does not.
    return std::ranges::any_of(cases, [&](const JsonValue& c) {
      const JsonValue& case_id = at(c, "id");
      if (!json_equal(at(c, "profileId"), at(*matched, "id")) || !case_id.is_string()) return false;
      const std::string& base_id = case_id.get_ref<const std::string&>();
      const std::string& comparison_id = id.get_ref<const std::string&>();
      return comparison_id == base_id || comparison_id == base_id + "-call" ||
             comparison_id == base_id + "-result";
    });
  };
  std::vector<const JsonValue*> collected;
  for (const JsonValue& comparison : comparisons)
    if (belongs(comparison)) collected.push_back(&comparison);
  // Correct counts under other settings prove nothing for this profile.
  if (collected.empty()) return false;
  const auto thinking = wanted.find("chat_template_kwargs.enable_thinking");
  // With thinking switched on, at least one comparison must have had reasoning in its input;
  // otherwise the counts say nothing about prompts that carry it.
  if (thinking != wanted.end() && thinking->second.is_boolean() && thinking->second.get<bool>()) {
    return std::ranges::any_of(collected, [](const JsonValue* c) {
      const JsonValue& present = at(*c, "reasoningBytesPresentInInput");
      return present.is_boolean() && present.get<bool>();
    });
  }
  return true;
}

}  // namespace

bool count_assertion_qualifies(const KnowledgeEntry& entry, const JsonValue& qualification,
                               const JsonValue& profile, const JsonValue& assertion) {
  if (!is_text(at(assertion, "capability"), "tokens.count_exact") ||
      !is_text(at(assertion, "status"), "supported") ||
      !is_text(at(assertion, "tokenAccounting", "state"), "known"))
    return false;
  const JsonList fields = member_array(at(assertion, "tokenAccounting"), "fields");
  if (std::ranges::none_of(fields, [](const JsonValue& f) { return is_text(f, "promptTokens"); }))
    return false;

  Settings wanted;
  const JsonList controls = member_array(qualification, "controls");
  for (const JsonValue& setting : member_array(profile, "settings")) {
    const auto control = std::ranges::find_if(controls, [&](const JsonValue& c) {
      return json_equal(at(c, "id"), at(setting, "controlId"));
    });
    // A setting that cannot be named would make the wanted map incomplete and could match the
    // wrong tested profile, so the claim fails.
    if (control == controls.end() || !at(*control, "parameter").is_string()) return false;
    wanted[std::string(text(at(*control, "parameter")))] = at(setting, "value");
  }
  const JsonList engines = member_array(entry.document, "engines");
  const auto engine = std::ranges::find_if(engines, [&](const JsonValue& e) {
    return json_equal(at(e, "id"), at(qualification, "engineId"));
  });
  if (engine == engines.end()) return false;
  // One proving reference is enough; an assertion without case references does not qualify.
  return std::ranges::any_of(member_array(assertion, "caseRefs"), [&](const JsonValue& ref) {
    return case_ref_proves(entry, *engine, profile, assertion, ref, wanted);
  });
}

}  // namespace korvel::server::capability_knowledge
