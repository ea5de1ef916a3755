/*
 * Checks a capability document against its model manifest, the engine manifests and, for a
 * successor, the document before it. The main check validates the schema, then indexes components,
 * engines and evidence by id, and later steps resolve references through those indexes. The
 * indexes hold pointers into the document, so it must outlive them unchanged. The registers of
 * assertion ids and claims are shared by all qualifications, which is how repeats and
 * contradictions between two of them are found. The first broken rule ends the check. The link to
 * the previous document is a separate call.
 */
#include "korvel/server/capability_knowledge/contract.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "korvel/core/component_path.hpp"
#include "korvel/server/capability_knowledge/artifact_entries.hpp"
#include "korvel/server/capability_knowledge/projections.hpp"
#include "korvel/server/capability_knowledge/schema.hpp"
#include "korvel/server/capability_knowledge/strict_json.hpp"
#include "members.hpp"

namespace korvel::server::capability_knowledge {
namespace {

using base::json::json_equal;
using base::json::JsonValue;
using members::at;
using members::contains_equal;
using members::is_text;
using members::text;

base::Result<void> require(bool condition) {
  return require_capability_knowledge(condition);
}

bool indexed(const IdIndex& index, const JsonValue& id) {
  return index.contains(text(id));
}

bool all_indexed(JsonList ids, const IdIndex& index) {
  return std::ranges::all_of(ids, [&](const JsonValue& id) { return indexed(index, id); });
}

using CaseList = std::vector<std::pair<const JsonValue*, const JsonValue*>>;

// Each pair holds the evidence record first and the matching case second. One reference that does
// not resolve fails the whole list. An empty list resolves to an empty result, so callers that
// need a case must test for that.
base::Result<CaseList> resolve_cases(JsonList refs, const IdIndex& evidence) {
  CaseList cases;
  for (const JsonValue& ref : refs)
    cases.push_back(KORVEL_TRY(find_matching_evidence(ref, evidence)));
  return cases;
}

// Rules 10 and 11: where each component's file comes from.
base::Result<void> check_component_sources(const JsonValue& document, const IdIndex& components,
                                           const IdIndex& evidence, const JsonValue& manifest) {
  for (const auto& [id, component] : components) {
    const JsonValue& source = at(*component, "source");
    // Any other kind of source lies inside another component. That container must be a weights
    // component with a .gguf path and must itself be an inventory entry, so the nesting is one
    // level deep at most.
    if (!is_text(at(source, "kind"), "inventory-entry")) {
      const auto container = components.find(text(at(source, "containerComponentId")));
      KORVEL_TRY(require(container != components.end()));
      const JsonValue& container_source = at(*container->second, "source");
      KORVEL_TRY(require(is_text(at(*container->second, "role"), "weights") &&
                         is_text(at(container_source, "kind"), "inventory-entry") &&
                         text(at(container_source, "path")).ends_with(".gguf") &&
                         at(container_source, "path").is_string()));
      const JsonValue& role = at(*component, "role");
      const JsonValue& selector = at(source, "selector");
      // Only two pairs of role and selector are accepted, so a weights component cannot be drawn
      // from another file.
      KORVEL_TRY(
          require((is_text(role, "tokenizer") && is_text(selector, "tokenizer.ggml")) ||
                  (is_text(role, "template") && is_text(selector, "tokenizer.chat_template"))));
      KORVEL_TRY(require(indexed(evidence, at(source, "extractionEvidenceId"))));
      continue;
    }
    KORVEL_TRY(require(json_equal(at(source, "manifestSha256"),
                                  at(at(document, "subject", "manifest"), "sha256"))));
    KORVEL_TRY(require(at(source, "path").is_string() &&
                       core::check_path_component(text(at(source, "path")))));
    // Path, digest and size must all match within one manifest artifact; a path from one entry
    // with the digest of another does not pass.
    KORVEL_TRY(
        require(std::ranges::any_of(member_array(manifest, "artifacts"), [&](const JsonValue& a) {
          return json_equal(at(a, "path"), at(source, "path")) &&
                 json_equal(at(a, "sha256"), at(source, "sha256")) &&
                 json_equal(at(a, "sizeBytes"), at(source, "sizeBytes"));
        })));
  }
  return {};
}

// Rules 12 to 18: every build against the engine manifest it names. Fills `builds` with
// build id to the id of its engine.
base::Result<void> check_builds(const IdIndex& engines, const EngineManifests& manifests,
                                std::map<std::string, JsonValue, std::less<>>& builds) {
  for (const auto& [engine_id, engine] : engines) {
    for (const JsonValue& build : member_array(*engine, "builds")) {
      // Build ids must be unique across all engines, not only within one, because
      // check_qualification later looks a build up by its id alone.
      KORVEL_TRY(
          require(builds.emplace(std::string(text(at(build, "id"))), at(*engine, "id")).second));
      // Engine manifests are found by the digest the build records, so a build whose manifest was
      // not supplied fails here.
      const auto found = manifests.find(text(at(build, "manifest", "sha256")));
      KORVEL_TRY(require(found != manifests.end()));
      const JsonValue& manifest = found->second;
      KORVEL_TRY(require(is_text(at(manifest, "qualification", "status"), "qualified")));
      const JsonValue& identity = at(manifest, "identity");
      KORVEL_TRY(require(json_equal(at(identity, "id"), at(build, "engine")) &&
                         json_equal(at(identity, "version"), at(build, "version")) &&
                         json_equal(at(identity, "platform"), at(build, "platform")) &&
                         json_equal(at(identity, "architecture"), at(build, "architecture"))));
      const JsonValue& archive_digest = at(manifest, "archive", "sha256");
      KORVEL_TRY(require(archive_digest.is_string()));
      // The manifest may write its digest with a prefix or in capitals, so it is normalised first.
      // The build's digest is compared as written and so must already be 64 bare lower-case hex
      // digits.
      const std::string digest = KORVEL_TRY(parse_sha256_digest(text(archive_digest)));
      KORVEL_TRY(require(digest == text(at(build, "archive", "sha256")) &&
                         at(build, "archive", "sha256").is_string()));
      KORVEL_TRY(require(
          json_equal(at(manifest, "archive", "sizeBytes"), at(build, "archive", "sizeBytes")) &&
          json_equal(at(manifest, "upstream", "version"), at(*engine, "upstream", "version")) &&
          json_equal(at(manifest, "upstream", "commit"), at(*engine, "upstream", "commit"))));
      // Only Linux builds must give a file mode for each artifact. The numbers are decimal: 420 is
      // octal 0644 and 493 is octal 0755.
      if (is_text(at(identity, "platform"), "linux")) {
        KORVEL_TRY(require(
            std::ranges::all_of(member_array(manifest, "artifacts"), [](const JsonValue& a) {
              const JsonValue& mode = at(a, "mode");
              return mode.is_number_unsigned() &&
                     (mode.get<std::uint64_t>() == 420 || mode.get<std::uint64_t>() == 493);
            })));
      }
    }
  }
  return {};
}

// The allowed values a control's parameter demands.
bool control_fits(const JsonValue& control) {
  const std::string_view parameter = text(at(control, "parameter"));
  const std::string_view type = text(at(control, "type"));
  const JsonList values = member_array(control, "allowedValues");
  if (parameter == "reasoning_effort") {
    return type == "enum" && at(control, "type").is_string() &&
           std::ranges::all_of(values, [](const JsonValue& v) { return v.is_string(); });
  }
  if (parameter == "reasoning_budget_tokens") {
    const JsonValue& minimum = at(control, "minimum");
    const JsonValue& maximum = at(control, "maximum");
    // A bound that is absent or not an unsigned number does not limit the values. With minimum 0
    // and maximum 4096, 1024 fits and 8192 does not; -1 is refused because it is not unsigned.
    return type == "integer" && std::ranges::all_of(values, [&](const JsonValue& v) {
             if (!v.is_number_unsigned()) return false;
             const auto n = v.get<std::uint64_t>();
             return (!minimum.is_number_unsigned() || n >= minimum.get<std::uint64_t>()) &&
                    (!maximum.is_number_unsigned() || n <= maximum.get<std::uint64_t>());
           });
  }
  if (parameter == "chat_template_kwargs.enable_thinking") {
    return type == "boolean" &&
           std::ranges::all_of(values, [](const JsonValue& v) { return v.is_boolean(); });
  }
  // A parameter other than the three above is refused, so supporting a new one needs a branch
  // here.
  return false;
}

// The claim an assertion makes under a tested profile, as compact text.
std::string claim_key(const JsonValue& qualification, const JsonValue& assertion,
                      const JsonValue& profile, const ControlTable& controls) {
  // The ids of the assertion and the profile and the status itself stay out of the key. Two
  // assertions that say something about the same engine, components, capability, limits and
  // settings therefore share a key, and their statuses can be compared.
  JsonValue claim = JsonValue::object();
  claim["engine"] = at(qualification, "engineId");
  JsonValue components = at(qualification, "componentIds");
  if (!components.is_array()) components = JsonValue::array();
  // Sorting makes the key independent of the order in the document: components "b", "a" and "a",
  // "b" give the same text. The limits and settings below are sorted for the same reason.
  sort_canonically(components);
  claim["components"] = std::move(components);
  claim["capability"] = at(assertion, "capability");
  JsonValue limits = limit_entries(member_array(assertion, "limits"));
  sort_canonically(limits);
  claim["limits"] = std::move(limits);
  JsonValue settings = setting_entries(member_array(profile, "settings"), controls);
  sort_canonically(settings);
  claim["settings"] = std::move(settings);
  return base::json::write_json_compact(claim);
}

// Rule 22.6, the limits of one assertion.
base::Result<void> check_limits(const JsonValue& assertion, const IdIndex& evidence) {
  std::set<std::pair<std::string, std::string>> seen;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> bounds;
  for (const JsonValue& limit : member_array(assertion, "limits")) {
    KORVEL_TRY(require(all_indexed(member_array(limit, "evidenceIds"), evidence)));
    const JsonValue& value = at(limit, "value");
    KORVEL_TRY(require(value.is_number_unsigned()));
    const std::string metric(text(at(limit, "metric")));
    const std::string relation(text(at(limit, "relation")));
    // A metric may have each relation once; a second "minimum" for the same metric is refused even
    // with an equal value.
    KORVEL_TRY(require(seen.emplace(metric, relation).second));
    // The range starts as wide as it can be, so a metric with only one relation passes the last
    // check. A second relation finds the existing entry, so minimum and maximum meet there in
    // either order: 8192 with 4096 fails, 4096 with 4096 passes.
    auto [bound, added] = bounds.try_emplace(metric, 0, std::numeric_limits<std::uint64_t>::max());
    if (relation == "minimum") bound->second.first = value.get<std::uint64_t>();
    if (relation == "maximum") bound->second.second = value.get<std::uint64_t>();
  }
  for (const auto& [metric, bound] : bounds)
    KORVEL_TRY(require(bound.first <= bound.second));
  return {};
}

using ClaimRegister = std::map<std::string, JsonValue>;

// Controls, profiles and assertions are indexed here, so references to them resolve only within
// this qualification, while engines, components, evidence and builds come from the whole document.
// The caller must pass the same assertion_register and claims for every qualification of a
// document, since both gather entries from call to call.
base::Result<void> check_qualification(const JsonValue& qualification, const IdIndex& engines,
                                       const IdIndex& components, const IdIndex& evidence,
                                       const std::map<std::string, JsonValue, std::less<>>& builds,
                                       std::set<std::string>& assertion_register,
                                       ClaimRegister& claims) {
  const JsonValue& engine_id = at(qualification, "engineId");
  KORVEL_TRY(require(indexed(engines, engine_id)));
  KORVEL_TRY(require(all_indexed(member_array(qualification, "componentIds"), components)));
  // A build must exist and also belong to the engine this qualification names.
  KORVEL_TRY(require(std::ranges::all_of(
      member_array(qualification, "applicableBuildIds"), [&](const JsonValue& id) {
        const auto build = builds.find(text(id));
        return build != builds.end() && json_equal(build->second, engine_id);
      })));
  const IdIndex controls = KORVEL_TRY(index_by_id(member_array(qualification, "controls")));
  const IdIndex profiles = KORVEL_TRY(index_by_id(member_array(qualification, "testedProfiles")));
  const IdIndex assertions = KORVEL_TRY(index_by_id(member_array(qualification, "assertions")));
  // Assertion ids are unique across the whole document, because the lifecycle later names a
  // withdrawn assertion by its id alone.
  for (const auto& [id, assertion] : assertions)
    KORVEL_TRY(require(assertion_register.insert(id).second));

  for (const auto& [id, control] : controls) {
    KORVEL_TRY(require(all_indexed(member_array(*control, "evidenceIds"), evidence)));
    KORVEL_TRY(require(control_fits(*control)));
  }

  const ControlTable control_table(controls.begin(), controls.end());
  for (const auto& [id, profile] : profiles) {
    // A profile sets each parameter once at most. Two different controls that both drive
    // "reasoning_effort" cannot appear in the same profile.
    std::set<std::string> parameters;
    const JsonValue& adapter = at(*profile, "adapter");
    for (const JsonValue& setting : member_array(*profile, "settings")) {
      const auto control = controls.find(text(at(setting, "controlId")));
      KORVEL_TRY(require(control != controls.end()));
      KORVEL_TRY(
          require(parameters.insert(std::string(text(at(*control->second, "parameter")))).second));
      KORVEL_TRY(require(json_equal(at(*control->second, "adapter"), adapter)));
      KORVEL_TRY(require(
          contains_equal(member_array(*control->second, "allowedValues"), at(setting, "value"))));
    }
    // Without settings there is nothing for the loop above to check, so the profile must state
    // that the omission itself was tested.
    if (member_array(*profile, "settings").empty())
      KORVEL_TRY(require(is_text(at(*profile, "omission"), "tested")));
    const CaseList cases = KORVEL_TRY(resolve_cases(member_array(*profile, "caseRefs"), evidence));
    // The adapter is compared with that of the evidence record, the first of the pair, not with
    // the single case.
    KORVEL_TRY(require(std::ranges::all_of(
        cases, [&](const auto& c) { return json_equal(at(*c.first, "adapter"), adapter); })));
    // A profile and each assertion it lists must share at least one case reference; the rest of
    // their references may differ.
    for (const JsonValue& assertion_id : member_array(*profile, "assertionIds")) {
      const auto assertion = assertions.find(text(assertion_id));
      KORVEL_TRY(require(assertion != assertions.end()));
      KORVEL_TRY(require(std::ranges::any_of(
          member_array(*assertion->second, "caseRefs"), [&](const JsonValue& ref) {
            return contains_equal(member_array(*profile, "caseRefs"), ref);
          })));
    }
  }

  for (const auto& [id, assertion] : assertions) {
    // The references are resolved whatever the status, so an "unknown" assertion with a dangling
    // case still fails.
    const CaseList cases =
        KORVEL_TRY(resolve_cases(member_array(*assertion, "caseRefs"), evidence));
    const JsonValue& status = at(*assertion, "status");
    const JsonValue& outcome = at(*assertion, "outcome");
    // Support needs every case to have passed, and at least one case, since all_of holds for an
    // empty list.
    if (is_text(status, "supported")) {
      KORVEL_TRY(require(is_text(outcome, "passed") && !cases.empty() &&
                         std::ranges::all_of(cases, [](const auto& c) {
                           return is_text(at(*c.second, "outcome"), "passed");
                         })));
    }
    // One case that failed for lack of the capability is enough here, even beside passed ones;
    // failures of another kind do not count. With no cases any_of is false, so the assertion is
    // refused.
    if (is_text(status, "unsupported")) {
      KORVEL_TRY(
          require(is_text(outcome, "failed") && std::ranges::any_of(cases, [](const auto& c) {
                    return is_text(at(*c.second, "outcome"), "failed") &&
                           is_text(at(*c.second, "failureKind"), "capability");
                  })));
    }
    if (is_text(outcome, "not-run") || is_text(outcome, "withdrawn"))
      KORVEL_TRY(require(is_text(status, "unknown")));
    const auto listed_by = [&, &assertion_id = id](const JsonValue& profile) {
      return std::ranges::any_of(member_array(profile, "assertionIds"), [&](const JsonValue& a) {
        return a.is_string() && a.get_ref<const std::string&>() == assertion_id;
      });
    };
    // The prefix covers every capability whose name begins with "reasoning". Passed cases alone do
    // not support one; a tested profile must list the assertion too.
    if (is_text(status, "supported") &&
        text(at(*assertion, "capability")).starts_with("reasoning")) {
      KORVEL_TRY(require(
          std::ranges::any_of(profiles, [&](const auto& p) { return listed_by(*p.second); })));
    }
    KORVEL_TRY(check_limits(*assertion, evidence));
    // Token accounting is optional. A known state needs fields and at least one case behind it;
    // any other state must carry neither fields nor an aggregate limit.
    if (const JsonValue* accounting = base::json::find_member(*assertion, "tokenAccounting")) {
      const JsonValue& fields = at(*accounting, "fields");
      if (is_text(at(*accounting, "state"), "known")) {
        KORVEL_TRY(require(fields.is_array() && !fields.empty() && !cases.empty()));
      } else {
        KORVEL_TRY(require((!fields.is_array() || fields.empty()) &&
                           at(*accounting, "aggregateLimitTokens").is_null()));
      }
    }
    // An unknown status claims nothing, so it cannot contradict another. The others are registered
    // once for each profile that lists the assertion; one that no profile lists registers nothing.
    if (!is_text(status, "unknown")) {
      for (const auto& [profile_id, profile] : profiles) {
        if (!listed_by(*profile)) continue;
        // The first status under a key stays, and later ones must equal it. If one qualification
        // says "supported" and another says "unsupported" for the same key, the document is
        // refused.
        const auto [claim, added] = claims.try_emplace(
            claim_key(qualification, *assertion, *profile, control_table), status);
        KORVEL_TRY(require(added || json_equal(claim->second, status)));
      }
    }
  }
  return {};
}

}  // namespace

// The index points into the items and does not copy them, so they must outlive it. An id that is
// missing, not a string or repeated fails the whole index; an empty list gives an empty index.
base::Result<IdIndex> index_by_id(std::span<const JsonValue> items) {
  IdIndex index;
  for (const JsonValue& item : items) {
    const JsonValue& id = at(item, "id");
    KORVEL_TRY(require(id.is_string()));
    KORVEL_TRY(require(index.emplace(id.get_ref<const std::string&>(), &item).second));
  }
  return index;
}

// Wherever a requiredCapabilities member occurs, at any depth, it must be an empty array. A
// document that demands a capability is thus refused rather than accepted with the demand ignored.
base::Result<void> check_required_capabilities(const JsonValue& value) {
  // Walked with a list of its own rather than the call stack, whatever the nesting.
  std::vector<const JsonValue*> pending = {&value};
  while (!pending.empty()) {
    const JsonValue& current = *pending.back();
    pending.pop_back();
    if (current.is_object()) {
      if (const JsonValue* required = base::json::find_member(current, "requiredCapabilities"))
        KORVEL_TRY(require(required->is_array() && required->empty()));
      for (const auto& [key, member] : current.items())
        pending.push_back(&member);
    } else if (current.is_array()) {
      for (const JsonValue& element : current)
        pending.push_back(&element);
    }
  }
  return {};
}

// Gives the evidence record and the case within it, both as pointers into the document. The case
// id is searched only in the named record, so different records may use the same case id.
base::Result<std::pair<const JsonValue*, const JsonValue*>> find_matching_evidence(
    const JsonValue& case_ref, const IdIndex& evidence) {
  const auto record = evidence.find(text(at(case_ref, "evidenceId")));
  KORVEL_TRY(require(record != evidence.end() && at(case_ref, "evidenceId").is_string()));
  const JsonValue& case_id = at(case_ref, "caseId");
  for (const JsonValue& item : member_array(*record->second, "cases")) {
    if (json_equal(at(item, "id"), case_id)) return std::pair{record->second, &item};
  }
  return invalid_capability_knowledge_error();
}

// Makes a key whose text order is the time order: the first 19 bytes, then the fraction padded
// with zeros to 20 digits. A fraction of ".5Z" becomes 5 and nineteen zeros, and a bare "Z"
// becomes twenty zeros, so the whole second sorts first. This relies on fixed-width fields in one
// time zone.
base::Result<std::pair<std::string, std::string>> issued_at_order_key(const JsonValue& document) {
  const JsonValue& issued = at(document, "issuedAt");
  const std::string_view s = text(issued);
  // The 19th byte must end a character.
  KORVEL_TRY(require(issued.is_string() && s.size() >= 19 &&
                     (s.size() == 19 || (static_cast<unsigned char>(s[19]) & 0xc0) != 0x80)));
  std::string_view rest = s.substr(19);
  while (rest.ends_with('Z'))
    rest.remove_suffix(1);
  while (rest.starts_with('.'))
    rest.remove_prefix(1);
  std::string fraction(rest);
  if (fraction.size() < 20) fraction.append(20 - fraction.size(), '0');
  return std::pair{std::string(s.substr(0, 19)), std::move(fraction)};
}

// A first document has a null previous member. For a later one only the revision numbers are
// compared here; whether it really follows the document it names is left to check_contract_chain.
base::Result<void> check_capability_contract(const JsonValue& document, const JsonValue& manifest,
                                             const EngineManifests& engine_manifests) {
  // Document-wide rules.
  KORVEL_TRY(require(capability_set_schema().valid(document)));
  const JsonValue& issued = at(document, "issuedAt");
  KORVEL_TRY(require(issued.is_string() && text(issued).ends_with('Z')));
  KORVEL_TRY(check_required_capabilities(document));
  KORVEL_TRY(require(base::json::find_member(document, "backend") == nullptr &&
                     base::json::find_member(at(document, "subject"), "backend") == nullptr));
  const IdIndex components = KORVEL_TRY(index_by_id(member_array(document, "components")));
  const IdIndex engines = KORVEL_TRY(index_by_id(member_array(document, "engines")));
  const IdIndex evidence = KORVEL_TRY(index_by_id(member_array(document, "evidence")));
  // Each of the three roles needs at least one component; several with the same role are allowed.
  for (const std::string_view role : {"weights", "template", "tokenizer"}) {
    KORVEL_TRY(require(std::ranges::any_of(
        components, [&](const auto& c) { return is_text(at(*c.second, "role"), role); })));
  }

  // The subject against the model manifest.
  const JsonValue& subject = at(document, "subject");
  for (const char* key : {"model", "version", "platform", "architecture"})
    KORVEL_TRY(require(json_equal(at(subject, key), at(manifest, key))));
  const JsonValue& facts = at(document, "modelFacts");
  const JsonValue& llm = at(manifest, "llm");
  KORVEL_TRY(require(json_equal(at(facts, "llmId"), at(llm, "id")) &&
                     json_equal(at(facts, "llmRevision"), at(llm, "revision")) &&
                     json_equal(at(facts, "quantization"), at(llm, "quantization")) &&
                     json_equal(at(facts, "contextLength"), at(llm, "contextLength"))));
  KORVEL_TRY(require(all_indexed(member_array(facts, "evidenceIds"), evidence)));

  KORVEL_TRY(check_component_sources(document, components, evidence, manifest));
  std::map<std::string, JsonValue, std::less<>> builds;
  // This must run before the qualifications are checked, as they look up their builds in the map
  // it fills.
  KORVEL_TRY(check_builds(engines, engine_manifests, builds));

  for (const auto& [id, record] : evidence) {
    // Indexing also proves that case ids are unique within their record, so the first match in
    // find_matching_evidence is the only one.
    const IdIndex cases = KORVEL_TRY(index_by_id(member_array(*record, "cases")));
    KORVEL_TRY(require(std::ranges::all_of(cases, [](const auto& c) {
      return !is_text(at(*c.second, "outcome"), "passed") ||
             is_text(at(*c.second, "failureKind"), "none");
    })));
  }

  // The index itself is dropped; the call is made only to refuse missing or repeated qualification
  // ids.
  KORVEL_TRY(index_by_id(member_array(document, "qualifications")));
  std::set<std::string> assertion_register;
  std::map<std::string, JsonValue> assertion_status;
  ClaimRegister claims;
  for (const JsonValue& qualification : member_array(document, "qualifications")) {
    KORVEL_TRY(check_qualification(qualification, engines, components, evidence, builds,
                                   assertion_register, claims));
    // The ids are already known to be unique from check_qualification, so emplace drops no status
    // here.
    for (const JsonValue& assertion : member_array(qualification, "assertions"))
      assertion_status.emplace(text(at(assertion, "id")), at(assertion, "status"));
  }

  // The lifecycle.
  const JsonValue& lifecycle = at(document, "lifecycle");
  KORVEL_TRY(
      require(std::ranges::none_of(member_array(lifecycle, "withdrawnEvidenceIds"),
                                   [&](const JsonValue& id) { return indexed(evidence, id); })));
  // Withdrawn evidence must be gone from the document, but a withdrawn assertion may stay as long
  // as its status is "unknown".
  KORVEL_TRY(require(std::ranges::all_of(
      member_array(lifecycle, "withdrawnAssertionIds"), [&](const JsonValue& id) {
        const auto found = assertion_status.find(std::string(text(id)));
        return found == assertion_status.end() || is_text(found->second, "unknown");
      })));
  if (is_text(at(lifecycle, "state"), "withdrawn"))
    KORVEL_TRY(require(member_array(document, "qualifications").empty()));
  if (!is_text(at(lifecycle, "change"), "initial")) {
    KORVEL_TRY(
        require(at(lifecycle, "reasonCode").is_string() && at(lifecycle, "reason").is_string()));
  }
  const JsonValue& previous = at(document, "previous");
  if (previous.is_null()) {
    KORVEL_TRY(require(is_text(at(lifecycle, "change"), "initial")));
  } else {
    const JsonValue& revision = at(document, "revision");
    const JsonValue& before = at(previous, "revision");
    // The revision must rise, but gaps are fine: 7 after 3 passes, 3 after 3 does not.
    KORVEL_TRY(require(revision.is_number() && before.is_number() &&
                       revision.get<double>() > before.get<double>()));
  }
  return {};
}

// Compares the two documents only with each other; the rules within each one belong to
// check_capability_contract. The digest is compared as text, so the caller must pass it in the
// form the documents record.
base::Result<void> check_contract_chain(const JsonValue& next, const JsonValue& previous,
                                        std::string_view previous_sha256) {
  KORVEL_TRY(require(json_equal(at(next, "previous", "revision"), at(previous, "revision"))));
  const JsonValue& recorded = at(next, "previous", "sha256");
  KORVEL_TRY(require(recorded.is_string() && text(recorded) == previous_sha256));
  const JsonValue& subject = at(next, "subject");
  const JsonValue& before = at(previous, "subject");
  for (const char* key : {"model", "version", "platform", "architecture"})
    KORVEL_TRY(require(json_equal(at(subject, key), at(before, key))));
  // A chain stays with one model manifest: a document for a changed manifest cannot continue it,
  // even when model and version are the same.
  KORVEL_TRY(
      require(json_equal(at(subject, "manifest", "sha256"), at(before, "manifest", "sha256"))));
  const auto next_key = KORVEL_TRY(issued_at_order_key(next));
  const auto previous_key = KORVEL_TRY(issued_at_order_key(previous));
  // Equal times are accepted; only a successor issued earlier than its predecessor is refused.
  KORVEL_TRY(require(!(next_key < previous_key)));
  // Withdrawals can only grow. If the previous document withdrew "e1", the next may list "e1" and
  // "e2" but not "e2" alone, so a withdrawn id cannot quietly return.
  for (const char* list : {"withdrawnEvidenceIds", "withdrawnAssertionIds"}) {
    const JsonList now = member_array(at(next, "lifecycle"), list);
    for (const JsonValue& id : member_array(at(previous, "lifecycle"), list))
      KORVEL_TRY(require(contains_equal(now, id)));
  }
  return {};
}

}  // namespace korvel::server::capability_knowledge
