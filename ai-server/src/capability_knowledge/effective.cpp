/*
 * Works out what an installed model can do on an installed engine at a given context window, from
 * measured knowledge about that model. evaluate_effective_capabilities starts from an "unknown"
 * record, leaves early with a reason when the knowledge is withdrawn or was measured on other
 * files, and then keeps the qualifications whose components and engine build match the
 * installation. effective_profile turns their tested profiles into effective ones and adds
 * assertion and evidence ids to a shared Gathered. The headline capabilities, efforts and
 * continuity are then derived from those profiles, so they must be read before the profiles are
 * moved into the record.
 */
#include "korvel/server/capability_knowledge/effective.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "korvel/base/crypto/base64url.hpp"
#include "korvel/server/capability_knowledge/artifact_entries.hpp"
#include "korvel/server/capability_knowledge/projections.hpp"
#include "korvel/server/capability_knowledge/strict_json.hpp"
#include "members.hpp"

namespace korvel::server::capability_knowledge {
namespace {

using base::json::json_equal;
using base::json::JsonValue;
using members::at;
using members::contains_equal;
using members::is_count;
using members::is_text;
using members::text;

// Engine build manifests are read strictly up to this size.
constexpr std::size_t kEngineManifestLimit = 262'144;

// Assertions about a capability outside this list are left out of the effective profile, so a new
// capability has to be added here to show up.
constexpr std::array<std::string_view, 14> kCapabilityNames = {"text",
                                                               "vision",
                                                               "streaming",
                                                               "reasoning",
                                                               "termination",
                                                               "tools.single",
                                                               "render.exact",
                                                               "tools.multiple",
                                                               "structured.json",
                                                               "tokens.count_exact",
                                                               "render.schema_order",
                                                               "reasoning.continuity",
                                                               "structured.json_schema",
                                                               "tokens.reasoning_accounting"};

// Ties an adapter id to the kind of input it measures and to the one protocol version whose
// evidence is accepted for it. The domain also selects the stricter assertion rules for "images".
struct Adapter {
  std::string_view id;
  std::string_view domain;
  std::string_view protocol;
  std::string_view protocol_version;
};
constexpr std::array<Adapter, 2> kAdapters = {
    Adapter{"local-ai.llama-cpp.chat-completions", "text", "local-ai.native-capabilities", "1.0.1"},
    Adapter{"local-ai.llama-cpp.input-tokens", "images", "local-ai.multimodal-count", "1.0.0"},
};

struct RequiredLimit {
  std::string_view metric;
  std::string_view relation;
  std::uint64_t value;
};
// What every assertion of an "images" profile must be limited to.
constexpr std::array<RequiredLimit, 3> kImageLimits = {RequiredLimit{"images", "minimum", 1},
                                                       RequiredLimit{"images", "maximum", 4},
                                                       RequiredLimit{"concurrency", "maximum", 1}};

bool text_equal(const JsonValue& value, std::string_view installed) {
  return is_text(value, installed);
}

// The starting point for each evaluation. Early exits return it with the lists still empty and the
// state still "unknown", changing the reason and adding evidence details where there are some.
JsonValue default_record() {
  JsonValue record = JsonValue::object();
  record["state"] = "unknown";
  record["reason"] = "CAPABILITY_KNOWLEDGE_ABSENT";
  record["profiles"] = JsonValue::array();
  record["capabilities"] = JsonValue::object();
  record["efforts"] = JsonValue::array();
  record["continuity"] = false;
  record["assertion_ids"] = JsonValue::array();
  record["evidence_ids"] = JsonValue::array();
  return record;
}

// The knowledge was measured on particular files, so it holds only while each component it
// takes from the inventory is a file this model installs (its manifest, path, digest and
// size) and each role names the file the model uses for it, or none where the model has none.
bool components_match(const JsonValue& document, const catalog::Offer& model) {
  const JsonList components = member_array(document, "components");
  for (const JsonValue& component : components) {
    const JsonValue& source = at(component, "source");
    // Components from other sources cannot be checked against the installed files, so they are
    // passed over here.
    if (!is_text(at(source, "kind"), "inventory-entry")) continue;
    if (!text_equal(at(source, "manifestSha256"), model.sha256)) return false;
    if (std::ranges::none_of(model.artifacts, [&](const catalog::Artifact& a) {
          return text_equal(at(source, "path"), a.path) &&
                 text_equal(at(source, "sha256"), a.sha256) &&
                 is_count(at(source, "sizeBytes"), a.bytes);
        }))
      return false;
  }
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 3> roles = {
      std::pair{std::string_view("weights"), &model.weights},
      std::pair{std::string_view("template"), &model.chat_template},
      std::pair{std::string_view("projector"), &model.projector}};
  // The first component with a role decides. If the model has a projector, that component must
  // name the same path; if it has none, an inventory projector in the document means the
  // measurement used a file this model lacks.
  for (const auto& [role, file] : roles) {
    const auto first = std::ranges::find_if(
        components, [&](const JsonValue& c) { return is_text(at(c, "role"), role); });
    if (file->has_value()) {
      if (first == components.end() || !text_equal(at(*first, "source", "path"), **file))
        return false;
    } else if (first != components.end() &&
               is_text(at(*first, "source", "kind"), "inventory-entry")) {
      return false;
    }
  }
  return true;
}

bool build_matches(const JsonValue& build, const catalog::Offer& engine, JsonList applicable) {
  // A build without a platform or architecture matches an engine without one: a missing value is
  // not a wildcard, so "linux" against nothing fails in both directions.
  const auto optional_text = [](const JsonValue& value,
                                const std::optional<std::string>& installed) {
    return value.is_string() ? installed && value.get_ref<const std::string&>() == *installed
                             : !installed;
  };
  return text_equal(at(build, "id"), engine.id) &&
         text_equal(at(build, "version"), engine.version) &&
         text_equal(at(build, "archive", "sha256"), engine.sha256) &&
         is_count(at(build, "archive", "sizeBytes"), engine.download_bytes) &&
         optional_text(at(build, "platform"), engine.platform) &&
         optional_text(at(build, "architecture"), engine.architecture) &&
         contains_equal(applicable, at(build, "id"));
}

// A build is its files as much as its archive: its manifest must list exactly the installed
// engine's files, so a file changed, added or lost since the measurement voids it.
bool engine_files_match(const KnowledgeEntry& entry, const JsonValue& build,
                        const catalog::Offer& engine) {
  // The digest leads to the stored manifest in the entry's references; a manifest that is absent,
  // undecodable or not strict JSON voids the build.
  const JsonValue& digest = at(build, "manifest", "sha256");
  const auto stored = entry.references.find(text(digest));
  if (!digest.is_string() || stored == entry.references.end()) return false;
  const auto bytes = base::crypto::decode_base64_canonical(stored->second);
  if (!bytes) return false;
  const auto manifest = parse_capability_json(*bytes, kEngineManifestLimit);
  if (!manifest) return false;
  const JsonList listed = member_array(*manifest, "artifacts");
  // The equal count covers the files the search below would miss: it looks up installed files in
  // the list, so a listed file that is no longer installed shows up as a difference in size.
  if (listed.size() != engine.artifacts.size()) return false;
  return std::ranges::all_of(engine.artifacts, [&](const catalog::Artifact& installed) {
    return std::ranges::any_of(listed, [&](const JsonValue& a) {
      const JsonValue& sha = at(a, "sha256");
      // The manifest's digest is parsed into the form the installed digest uses before the two are
      // compared. A value that is not text becomes an error result, which fails the match instead
      // of being read as a string.
      const auto normalised = sha.is_string()
                                  ? parse_sha256_digest(sha.get_ref<const std::string&>())
                                  : base::Result<std::string>(std::unexpected(base::Error{}));
      return text_equal(at(a, "path"), installed.path) && normalised &&
             *normalised == installed.sha256 && is_count(at(a, "sizeBytes"), installed.bytes) &&
             (!installed.mode || is_count(at(a, "mode"), *installed.mode));
    });
  });
}

// The result points into the constant table, so it stays valid for the life of the program. Null
// means an unknown id or an adapter version other than "1.0.0".
const Adapter* adapter_of(const JsonValue& profile) {
  if (!is_text(at(profile, "adapter", "version"), "1.0.0")) return nullptr;
  for (const Adapter& adapter : kAdapters)
    if (is_text(at(profile, "adapter", "id"), adapter.id)) return &adapter;
  return nullptr;
}

bool has_required_limits(const JsonValue& assertion) {
  const JsonList limits = member_array(assertion, "limits");
  // Values must be equal, not merely compatible: a maximum of 8 images does not meet the required
  // maximum of 4. Further limits on the assertion are allowed.
  return std::ranges::all_of(kImageLimits, [&](const RequiredLimit& required) {
    return std::ranges::any_of(limits, [&](const JsonValue& l) {
      return is_text(at(l, "metric"), required.metric) &&
             is_text(at(l, "relation"), required.relation) &&
             is_count(at(l, "value"), required.value);
    });
  });
}

// The value of a contextTokens limit (0 unless an unsigned integer).
std::uint64_t limit_value(const JsonValue& limit) {
  const JsonValue& value = at(limit, "value");
  // With 0, a malformed maximum excludes any window above 0, while a malformed minimum excludes
  // none.
  return value.is_number_unsigned() ? value.get<std::uint64_t>() : 0;
}

// Folds one assertion's state into the profile's capabilities. "supported" meeting "unsupported"
// becomes "unknown", since neither can be preferred. An incoming "unknown" leaves a stored state
// alone, and a stored "unknown" gives way to an incoming known state.
void merge_capability(JsonValue& capabilities, const std::string& name, const JsonValue& state) {
  const auto present = capabilities.find(name);
  const bool unknown = is_text(state, "unknown");
  if (present != capabilities.end()) {
    if (!json_equal(*present, state) && !is_text(*present, "unknown") && !unknown) {
      *present = "unknown";
      return;
    }
    if (unknown) return;
  }
  capabilities[name] = state;
}

// Collects ids over all profiles of one evaluation; the sets drop the duplicates that arise when
// profiles share assertions or evidence.
struct Gathered {
  std::set<std::string> assertion_ids;
  std::set<std::string> evidence_ids;
};

// The effective form of one tested profile. None when the server could not run the model as
// the profile was measured: an adapter it does not know, evidence gathered under another
// protocol, or a reasoning effort other than "none" or "medium".
std::optional<JsonValue> effective_profile(const KnowledgeEntry& entry,
                                           const JsonValue& qualification, const JsonValue& profile,
                                           std::uint32_t window, Gathered& gathered) {
  const JsonValue& document = entry.document;
  const Adapter* adapter = adapter_of(profile);
  // This exit and the other empty returns come before anything is added to gathered, so a rejected
  // profile leaves no ids behind. Keep that order when adding a check.
  if (adapter == nullptr) return std::nullopt;
  const JsonList evidence = member_array(document, "evidence");
  for (const JsonValue& ref : member_array(profile, "caseRefs")) {
    // Each case reference needs a matching evidence record; one gathered under another protocol
    // rejects the whole profile, not just that reference.
    if (std::ranges::none_of(evidence, [&](const JsonValue& e) {
          return json_equal(at(e, "id"), at(ref, "evidenceId")) &&
                 is_text(at(e, "protocol", "id"), adapter->protocol) &&
                 is_text(at(e, "protocol", "version"), adapter->protocol_version);
        }))
      return std::nullopt;
  }
  std::map<std::string, JsonValue> settings;
  const JsonList controls = member_array(qualification, "controls");
  for (const JsonValue& setting : member_array(profile, "settings")) {
    const auto control = std::ranges::find_if(controls, [&](const JsonValue& c) {
      return json_equal(at(c, "id"), at(setting, "controlId"));
    });
    // A setting without a known control is skipped here, whereas count_assertion_qualifies refuses
    // the claim in that case.
    if (control == controls.end()) continue;
    settings[std::string(text(at(*control, "parameter")))] = at(setting, "value");
  }
  if (const auto effort = settings.find("reasoning_effort"); effort != settings.end() &&
                                                             !is_text(effort->second, "none") &&
                                                             !is_text(effort->second, "medium"))
    return std::nullopt;

  const bool images = adapter->domain == "images";
  JsonValue capabilities = JsonValue::object();
  JsonValue assertions = JsonValue::array();
  for (const JsonValue& assertion : member_array(qualification, "assertions")) {
    // An assertion belongs to the profile if the profile lists it, or if it is an exact count
    // claim that the stored reports prove for this profile's settings.
    if (!contains_equal(member_array(profile, "assertionIds"), at(assertion, "id")) &&
        !count_assertion_qualifies(entry, qualification, profile, assertion))
      continue;
    // An "images" profile can contribute nothing but exact prompt token counts under the required
    // image and concurrency limits; its other assertions are dropped.
    if (images &&
        !(is_text(at(assertion, "capability"), "tokens.count_exact") &&
          is_text(at(assertion, "tokenAccounting", "state"), "known") &&
          std::ranges::any_of(member_array(at(assertion, "tokenAccounting"), "fields"),
                              [](const JsonValue& f) { return is_text(f, "promptTokens"); }) &&
          has_required_limits(assertion)))
      continue;
    bool within = true;
    bool context_limited = false;
    for (const JsonValue& limit : member_array(assertion, "limits")) {
      if (!is_text(at(limit, "metric"), "contextTokens")) continue;
      context_limited = true;
      // Any relation other than "minimum" is read as an upper bound. With a window of 8192, a
      // maximum of 4096 excludes it and a minimum of 4096 does not; a window equal to the bound is
      // inside.
      const bool excludes = is_text(at(limit, "relation"), "minimum") ? window < limit_value(limit)
                                                                      : window > limit_value(limit);
      if (excludes && within) within = false;
    }
    const JsonValue& status = at(assertion, "status");
    // Outside the measured context "supported" is kept, while other states fall back to "unknown".
    // For a maximum of 4096 and a window of 8192, "unsupported" becomes "unknown"; "supported"
    // stays, and within_measured_context tells the reader it was not measured there.
    const JsonValue state = within || is_text(status, "supported") ? status : JsonValue("unknown");
    const JsonValue& capability = at(assertion, "capability");
    // The name must be text before it is used as a string reference below, so this test has to
    // stay ahead of the merge.
    if (std::ranges::find(kCapabilityNames, text(capability)) == kCapabilityNames.end() ||
        !capability.is_string())
      continue;
    merge_capability(capabilities, capability.get_ref<const std::string&>(), state);

    JsonValue effective = JsonValue::object();
    effective["capability"] = capability;
    effective["state"] = state;
    effective["declared_state"] = status;
    // False also when the assertion has no contextTokens limit, because then nothing says which
    // context was measured.
    effective["within_measured_context"] = within && context_limited;
    effective["limits"] = limit_entries(member_array(assertion, "limits"));
    effective["id"] = at(assertion, "id");
    effective["case_refs"] = at(assertion, "caseRefs");
    assertions.push_back(std::move(effective));
    // Follows the declared status, so the ids are those behind claims of support, whether or not
    // the window lies within their limits.
    if (is_text(status, "supported")) {
      gathered.assertion_ids.emplace(text(at(assertion, "id")));
      for (const JsonValue& ref : member_array(assertion, "caseRefs"))
        gathered.evidence_ids.emplace(text(at(ref, "evidenceId")));
    }
  }
  JsonValue out = JsonValue::object();
  out["domain"] = adapter->domain;
  JsonValue settings_object = JsonValue::object();
  for (auto& [name, value] : settings)
    settings_object[name] = std::move(value);
  out["settings"] = std::move(settings_object);
  out["omission"] = at(profile, "omission");
  out["capabilities"] = std::move(capabilities);
  out["assertions"] = std::move(assertions);
  out["scope"] = at(qualification, "scope");
  return out;
}

bool profile_gives(const JsonValue& profile, std::string_view capability, std::string_view state) {
  return is_text(at(at(profile, "capabilities"), capability), state);
}

// The set is ordered, so the same ids give the same array whatever order they were gathered in.
JsonValue text_array(const std::set<std::string>& texts) {
  JsonValue out = JsonValue::array();
  for (const std::string& t : texts)
    out.push_back(t);
  return out;
}

}  // namespace

// Stricter than lying within the limits: the window must be both the minimum and the maximum. At
// 4096, limits of 4096 and 4096 count as measured, while 2048 to 8192 does not, although 4096 lies
// inside.
bool assertion_measured_at_context(const JsonValue& assertion, std::uint64_t window) {
  const JsonList limits = member_array(assertion, "limits");
  const auto bound = [&](std::string_view relation) {
    return std::ranges::any_of(limits, [&](const JsonValue& l) {
      return is_text(at(l, "metric"), "contextTokens") && is_text(at(l, "relation"), relation) &&
             is_count(at(l, "value"), window);
    });
  };
  return bound("minimum") && bound("maximum");
}

// Takes an assertion in its effective form, since it reads "state" and not "status"; anything not
// supported is never reported as unmeasured.
bool assertion_unmeasured_at_context(const JsonValue& assertion, std::uint64_t window) {
  return is_text(at(assertion, "state"), "supported") &&
         !assertion_measured_at_context(assertion, window);
}

JsonValue evaluate_effective_capabilities(const KnowledgeMap& knowledge,
                                          const catalog::Offer& model, const catalog::Offer& engine,
                                          std::uint32_t window) {
  JsonValue record = default_record();
  const auto found = knowledge.find(model.id);
  if (found == knowledge.end()) return record;
  const KnowledgeEntry& entry = found->second;
  const JsonValue& document = entry.document;

  // Filled in before the checks below, so a record that ends in a mismatch or withdrawal still
  // says which knowledge was judged and how fresh it is.
  JsonValue evidence = JsonValue::object();
  evidence["revision"] = at(document, "revision");
  evidence["sha256"] = at(entry.descriptor, "document", "sha256");
  evidence["schema_version"] = at(document, "schemaVersion");
  record["evidence"] = std::move(evidence);
  record["freshness"] = entry.freshness;
  record["observed_at"] = base::json::value_or_null(entry.observed_at);
  record["refresh_error"] = base::json::value_or_null(entry.refresh_error);
  record["availability"] = entry.availability;
  record["knowledge_status"] = at(document, "lifecycle", "state");

  if (is_text(at(document, "lifecycle", "state"), "withdrawn")) {
    record["reason"] = "CAPABILITY_QUALIFICATION_WITHDRAWN";
    return record;
  }
  if (!text_equal(at(at(document, "subject", "manifest"), "sha256"), model.sha256)) {
    record["reason"] = "CAPABILITY_MODEL_MISMATCH";
    return record;
  }
  if (!components_match(document, model)) {
    record["reason"] = "CAPABILITY_COMPONENT_MISMATCH";
    return record;
  }

  bool matched = false;
  JsonValue profiles = JsonValue::array();
  Gathered gathered;
  const JsonList components = member_array(document, "components");
  const JsonList engines = member_array(document, "engines");
  for (const JsonValue& qualification : member_array(document, "qualifications")) {
    const JsonList listed = member_array(qualification, "componentIds");
    // All components of the document must be covered by the qualification; one that leaves a
    // component out was not made for this combination.
    if (!std::ranges::all_of(
            components, [&](const JsonValue& c) { return contains_equal(listed, at(c, "id")); }))
      continue;
    const auto engine_record = std::ranges::find_if(engines, [&](const JsonValue& e) {
      return json_equal(at(e, "id"), at(qualification, "engineId"));
    });
    if (engine_record == engines.end()) continue;
    const JsonList builds = member_array(*engine_record, "builds");
    const auto build = std::ranges::find_if(builds, [&](const JsonValue& b) {
      return build_matches(b, engine, member_array(qualification, "applicableBuildIds"));
    });
    if (build == builds.end() || !engine_files_match(entry, *build, engine)) continue;
    // Set before the profiles are judged, so a fitting engine whose profiles are all rejected is
    // reported as unqualified scope and not as an engine mismatch.
    matched = true;
    for (const JsonValue& profile : member_array(qualification, "testedProfiles")) {
      if (auto effective = effective_profile(entry, qualification, profile, window, gathered))
        profiles.push_back(std::move(*effective));
    }
  }

  JsonValue headline = JsonValue::object();
  for (const auto& [name, source] :
       {std::pair{"json_schema", "structured.json_schema"}, std::pair{"text", "text"},
        std::pair{"tools", "tools.single"}, std::pair{"vision", "vision"}}) {
    const auto any = [&, &s = source](std::string_view state) {
      return std::ranges::any_of(profiles,
                                 [&](const JsonValue& p) { return profile_gives(p, s, state); });
    };
    // Support in one profile is enough for the headline, even if another profile says
    // "unsupported"; "unknown" remains when no profile gives either.
    headline[name] = any("supported")     ? "supported"
                     : any("unsupported") ? "unsupported"
                                          : "unknown";
  }
  // The views point into strings held by profiles, so profiles must not be changed or moved while
  // this set is in use.
  std::set<std::string_view> gathered_efforts;
  for (const JsonValue& profile : profiles) {
    if (profile_gives(profile, "reasoning", "supported") &&
        at(profile, "settings", "reasoning_effort").is_string())
      gathered_efforts.insert(text(at(profile, "settings", "reasoning_effort")));
  }
  JsonValue efforts = JsonValue::array();
  // Going through a fixed list gives the efforts a fixed order, "none" before "medium", whichever
  // profile came first.
  for (const char* effort : {"none", "medium"})
    if (gathered_efforts.contains(effort)) efforts.push_back(effort);
  bool any_supported = false;
  bool any_unmeasured = false;
  for (const JsonValue& profile : profiles) {
    for (const JsonValue& assertion : member_array(profile, "assertions")) {
      if (!is_text(at(assertion, "state"), "supported")) continue;
      any_supported = true;
      any_unmeasured = any_unmeasured || assertion_unmeasured_at_context(assertion, window);
    }
  }

  // The overall state depends on reasoning efforts alone. A model whose only profile supports
  // "tools.single" without a reasoning effort has "supported" tools in the headline, yet its state
  // is "unknown" and the reason is CAPABILITY_SCOPE_UNQUALIFIED. The reason is null once an effort
  // is found.
  record["state"] = efforts.empty() ? "unknown" : "supported";
  record["reason"] = !matched          ? JsonValue("CAPABILITY_ENGINE_MISMATCH")
                     : efforts.empty() ? JsonValue("CAPABILITY_SCOPE_UNQUALIFIED")
                                       : JsonValue();
  record["efforts"] = std::move(efforts);
  record["continuity"] = std::ranges::any_of(profiles, [](const JsonValue& p) {
    return profile_gives(p, "reasoning.continuity", "supported");
  });
  record["capabilities"] = headline;
  JsonValue identity = JsonValue::object();
  // Built while profiles still holds its elements; the move into the record further down empties
  // it, so this order matters.
  JsonValue identities = profile_summaries(elements_of(profiles));
  sort_canonically_unique(identities);
  identity["profiles"] = std::move(identities);
  identity["capabilities"] = std::move(headline);
  identity["withdrawn_assertion_ids"] = at(document, "lifecycle", "withdrawnAssertionIds");
  identity["withdrawn_evidence_ids"] = at(document, "lifecycle", "withdrawnEvidenceIds");
  record["profiles"] = std::move(profiles);
  // False when nothing is supported, and false as soon as one supported assertion was not measured
  // at exactly this window.
  record["context_measured"] = any_supported && !any_unmeasured;
  record["assertion_ids"] = text_array(gathered.assertion_ids);
  record["evidence_ids"] = text_array(gathered.evidence_ids);
  record["effective_identity"] = std::move(identity);
  return record;
}

}  // namespace korvel::server::capability_knowledge
