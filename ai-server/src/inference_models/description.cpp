/*
 * Answers which installed models can be used for inference and within which limits, without
 * loading a model. describe_inference_model authorises the caller, checks the query and, under the
 * records lock, describes each matching offer. describe_installed_model resolves the offer to an
 * execution target and builds the JSON from the offer, the target and the target's knowledge. A
 * model that does not resolve is still listed, with null in the fields that need a target and the
 * error code as its reason.
 */
#include "korvel/server/inference_models/description.hpp"
#include "korvel/server/targets/resolution.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "korvel/core/validation.hpp"
#include "korvel/server/capability_knowledge/projections.hpp"
#include "korvel/server/files/capabilities.hpp"
#include "korvel/server/jobs/admission.hpp"
#include "korvel/server/reasoning/support.hpp"
#include "korvel/server/targets/identity.hpp"

namespace korvel::server::inference_models {
namespace {

using base::json::find_member;
using base::json::JsonValue;
using base::json::member_or_null;

// The limits the description states; the request rules enforce the same figures.
constexpr std::uint32_t kMinContextWindow = 512;
constexpr std::uint32_t kMaxContextWindow = 262144;
constexpr std::uint32_t kMaxOutputTokens = 131072;

bool is_catalog_files(const catalog::Offer& model) {
  return model.distribution == "wevra-files";
}

// The state of `name` by the offer's declared capabilities alone. Models of the maker's
// catalog distribution declare theirs through knowledge, so their list says nothing.
JsonValue declared_state(const catalog::Offer& model, std::string_view name) {
  // An empty list means that nothing was declared, which is different from declaring a capability
  // absent, so it gives "unknown" and not "unsupported".
  if (is_catalog_files(model) || model.capabilities.empty()) return "unknown";
  return std::ranges::find(model.capabilities, name) != model.capabilities.end() ? "supported"
                                                                                 : "unsupported";
}

// Points into the target, so the result is valid while that target lives and is not reassigned.
// Null stands for both a failed resolution and a target without knowledge.
const JsonValue* knowledge_of(const base::Result<targets::ExecutionTarget>& target) {
  return target && target->knowledge ? &*target->knowledge : nullptr;
}

// Knowledge takes precedence over the offer's own list, which is consulted when there is none.
JsonValue capability_states(const catalog::Offer& model, const JsonValue* knowledge) {
  if (knowledge != nullptr) return capability_knowledge::model_capability_summary(*knowledge);
  JsonValue states = JsonValue::object();
  for (const char* name : capability_knowledge::summary_capabilities)
    states[name] = declared_state(model, name);
  return states;
}

// Unlike the capability summary, a state the knowledge lacks is null here.
JsonValue attachment_state(const catalog::Offer& model, const JsonValue* knowledge,
                           std::string_view capability, std::string_view declared) {
  // The two names differ in purpose: `declared` is looked up in the offer's list, `capability` in
  // the knowledge.
  if (knowledge == nullptr) return declared_state(model, declared);
  const JsonValue* capabilities = find_member(*knowledge, "capabilities");
  return capabilities != nullptr ? member_or_null(*capabilities, capability) : JsonValue();
}

JsonValue attachments(const catalog::Offer& model, const JsonValue* knowledge) {
  JsonValue out = JsonValue::object();
  out["text"] = attachment_state(model, knowledge, "text", "text");
  out["images"] = attachment_state(model, knowledge, "vision", "vision");
  out["requires_image_count_qualification"] = true;
  out["limits"] = member_or_null(files::file_inputs_capability_json(), "limits");
  return out;
}

// Works on its own copy, so the knowledge inside the target keeps the member for later uses such
// as the fingerprint.
JsonValue without_effective_identity(JsonValue knowledge) {
  base::json::remove_member_moving_last(knowledge, "effective_identity");
  return knowledge;
}

// Uses two sources. For the catalog distribution it is the resolved profile's context, provided
// the knowledge marks it as measured; for other models it is the length published in the offer.
// Null means that no such evidence exists.
JsonValue qualified_context(const catalog::Offer& model,
                            const base::Result<targets::ExecutionTarget>& target) {
  if (is_catalog_files(model)) {
    const JsonValue* knowledge = knowledge_of(target);
    const JsonValue* measured =
        knowledge != nullptr ? find_member(*knowledge, "context_measured") : nullptr;
    // Knowledge that is not null implies a resolved target, so the dereference below needs no
    // check of its own. The type is tested before the value is read, and anything but a true
    // boolean counts as not measured.
    if (measured != nullptr && measured->is_boolean() && measured->get<bool>())
      return target->profile.context;
    return nullptr;
  }
  // The published context length, whether or not the model runs here.
  if (!model.model_info || !model.model_info->qualification) return nullptr;
  const JsonValue* capabilities = find_member(*model.model_info->qualification, "capabilities");
  const JsonValue* length =
      capabilities != nullptr ? find_member(*capabilities, "contextLength") : nullptr;
  // A length that is missing, negative or not an integer ends up as null and does not fail the
  // description.
  const auto value = length != nullptr ? base::json::non_negative_integer(*length) : std::nullopt;
  return value ? JsonValue(*value) : JsonValue();
}

JsonValue range(std::uint64_t minimum, std::uint64_t maximum) {
  JsonValue out = JsonValue::object();
  out["minimum"] = minimum;
  out["maximum"] = maximum;
  return out;
}

JsonValue technical_limits(const catalog::Offer& model) {
  JsonValue out = JsonValue::object();
  // The upper end is the smaller of the model's maximum and the general limit: a model with 8192
  // reports 8192, and one with 1000000 reports 262144.
  out["context_window"] =
      range(kMinContextWindow, std::min(targets::maximum_context(model), kMaxContextWindow));
  out["max_output_tokens"] = range(1, kMaxOutputTokens);
  out["context_safety_margin_tokens"] = targets::context_safety_margin_tokens;
  return out;
}

base::Result<void> check_query(const engine::InferenceModelsQuery& query) {
  const auto refuse = [] { return base::fail("INVALID_MODEL_DISCOVERY", 400); };
  if (query.model && !core::is_valid_identifier(*query.model)) return refuse();
  // A window makes sense for one named model, so it is refused without one. Both ends are allowed:
  // 512 and 262144 pass, 511 and 262145 do not.
  if (query.context_window && (!query.model || *query.context_window < kMinContextWindow ||
                               *query.context_window > kMaxContextWindow))
    return refuse();
  return {};
}

}  // namespace

// Resolves twice, first without a window for the default context and then with the requested one.
// If the first attempt fails, its error is the reason shown. If just the second fails, for example
// because of the window, default_context is still filled while context and engine are null and
// can_submit is false.
JsonValue describe_installed_model(const core_state::CoreState& core, const catalog::Offer& model,
                                   std::optional<std::uint32_t> window) {
  // The profile's own context is shown before any requested window is applied.
  base::Result<targets::ExecutionTarget> target =
      targets::resolve_model_engine(core_state::inventory(core), model.id);
  JsonValue default_context;
  if (target) {
    default_context = target->profile.context;
    target = targets::resolve_execution_target(core_state::inventory(core), model.id, window);
  }
  // Taken after the second resolution, because the assignment above replaces the target that the
  // pointer refers to.
  const JsonValue* knowledge = knowledge_of(target);

  JsonValue out = JsonValue::object();
  out["id"] = model.id;
  out["identity"] = targets::inference_identity(model);
  out["capabilities"] = capability_states(model, knowledge);
  out["qualification"] =
      knowledge != nullptr ? without_effective_identity(*knowledge) : JsonValue();
  out["reasoning"] = target ? reasoning::reasoning_support_json(target->knowledge) : JsonValue();
  out["default_context"] = std::move(default_context);
  out["context"] = target ? JsonValue(target->profile.context) : JsonValue();
  out["maximum_context"] = targets::maximum_context(model);
  out["qualified_context"] = qualified_context(model, target);
  out["technical_limits"] = technical_limits(model);
  out["qualification_scope"] = "published_evidence_not_local_guarantee";
  out["attachments"] = attachments(model, knowledge);
  out["engine"] = target ? targets::inference_identity(target->engine) : JsonValue();
  out["can_submit"] = target.has_value();
  out["reason"] = target ? JsonValue() : JsonValue(target.error().code);
  out["model_fingerprint"] =
      target ? JsonValue(targets::capability_identity(*target)) : JsonValue();
  return out;
}

base::Result<JsonValue> describe_inference_model(core_state::CoreLock& main,
                                                 const http::Auth& caller,
                                                 const engine::InferenceModelsQuery& query) {
  // The scope is checked before the query, so a caller without it learns nothing about the
  // validity of the query or the installed models.
  KORVEL_TRY(http::authorize_scope(caller, *main.snapshot(), "inference"));
  KORVEL_TRY(check_query(query));

  JsonValue data = JsonValue::array();
  {
    // Held over the whole loop, so that all entries describe the same state of the records, and
    // released before the answer is put together.
    auto records = main.lock();
    for (const catalog::Offer& offer : records->installed) {
      if (offer.kind != catalog::OfferKind::model) continue;
      if (query.model && offer.id != *query.model) continue;
      data.push_back(describe_installed_model(*records, offer, query.context_window));
    }
  }
  // An empty list is a valid answer when no model was named; for a named one it means that the
  // model is not installed or that the offer is of another kind.
  if (query.model && data.empty()) return base::fail("MODEL_NOT_INSTALLED", 400);

  JsonValue answer = JsonValue::object();
  answer["data"] = std::move(data);
  answer["discovery_loads_model"] = false;
  answer["discovery_proves_inference"] = false;
  return answer;
}

}  // namespace korvel::server::inference_models
