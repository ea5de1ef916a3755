/*
 * Turns a model id into an execution target: the installed model, an installed engine that can run
 * it, and a checked profile. A stored profile decides the engine, otherwise a default one is
 * built; a requested context window is applied afterwards. The same resolution also tells whether
 * a component is in use.
 */
#include "korvel/server/targets/resolution.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "korvel/core/validation.hpp"
#include "korvel/server/capability_knowledge/effective.hpp"
#include "korvel/server/catalog/platform_engine.hpp"
#include "korvel/server/catalog/rules.hpp"
#include "korvel/server/targets/identity.hpp"
#include "korvel/server/targets/profile_rules.hpp"

namespace korvel::server::targets {
namespace {

bool lists(const std::vector<std::string>& texts, std::string_view text) {
  return std::ranges::find(texts, text) != texts.end();
}

// The pointer refers into the vector and is valid only while the vector is unchanged.
const catalog::Offer* find_model(const std::vector<catalog::Offer>& installed,
                                 std::string_view id) {
  const auto found = std::ranges::find_if(installed, [&](const catalog::Offer& offer) {
    return offer.id == id && offer.kind == catalog::OfferKind::model;
  });
  return found == installed.end() ? nullptr : &*found;
}

// The result depends on the profile's context, so it must be computed again whenever that changes.
base::json::JsonValue knowledge_for(const Inventory& inventory, const ExecutionTarget& target) {
  return capability_knowledge::evaluate_effective_capabilities(
      inventory.knowledge, target.model, target.engine, target.profile.context);
}

}  // namespace

// The target holds copies of both offers, so it can outlive the inventory.
base::Result<ExecutionTarget> resolve_model_engine(const Inventory& inventory,
                                                   std::string_view model) {
  const catalog::Offer* offer = find_model(inventory.components, model);
  if (offer == nullptr) return base::fail("MODEL_NOT_INSTALLED", 400);

  Profile profile;
  if (const auto stored = inventory.profiles.find(std::string(model));
      stored != inventory.profiles.end()) {
    profile = stored->second;
  } else {
    // Takes the first match in inventory order, so the order of the components decides between
    // several suitable engines.
    const auto engine = std::ranges::find_if(inventory.components, [&](const catalog::Offer& o) {
      return catalog::is_platform_engine(o) && lists(offer->compatible_engines, o.id);
    });
    if (engine == inventory.components.end()) return base::fail("ENGINE_NOT_INSTALLED", 503);
    profile = default_profile(*offer, engine->id);
  }
  KORVEL_TRY(core::as_api_result(validate_profile(profile)));

  // A stored profile only names its engine, which may have been removed since. The compatibility
  // checks below also cover a profile saved for a different version of the model's offer.
  const catalog::Offer* engine = find_installed_engine(inventory.components, profile.engine);
  if (engine == nullptr) return base::fail("ENGINE_NOT_INSTALLED", 503);
  if (!lists(offer->compatible_engines, engine->id) || profile.context > maximum_context(*offer) ||
      !catalog::engine_supports_backend(*engine, profile.backend))
    return base::fail("MODEL_ENGINE_INCOMPATIBLE", 400);

  ExecutionTarget target;
  target.model = *offer;
  target.engine = *engine;
  target.profile = std::move(profile);
  if (offer->distribution == "wevra-files") target.knowledge = knowledge_for(inventory, target);
  return target;
}

// An offer with the right id that is not a platform engine is passed over, so it counts as not
// installed.
const catalog::Offer* find_installed_engine(const std::vector<catalog::Offer>& installed,
                                            std::string_view id) {
  const auto engine = std::ranges::find_if(installed, [&](const catalog::Offer& o) {
    return o.id == id && catalog::is_platform_engine(o);
  });
  return engine == installed.end() ? nullptr : &*engine;
}

base::Result<ExecutionTarget> resolve_execution_target(const Inventory& inventory,
                                                       std::string_view model,
                                                       std::optional<std::uint32_t> window) {
  ExecutionTarget target = KORVEL_TRY(resolve_model_engine(inventory, model));
  target = KORVEL_TRY(apply_context_window(std::move(target), window));
  // The window may have changed the context the first evaluation used. A target without knowledge
  // stays without it.
  if (target.knowledge) target.knowledge = knowledge_for(inventory, target);
  return target;
}

// Stored profiles count even when their model is not installed. The second loop finds engines that
// models without a stored profile would get by default; a model that fails to resolve does not
// count as using one.
bool component_in_use(const Inventory& inventory, std::string_view id) {
  for (const auto& [model, profile] : inventory.profiles) {
    if (profile.engine == id) return true;
  }
  for (const catalog::Offer& offer : inventory.components) {
    if (offer.kind != catalog::OfferKind::model) continue;
    const auto target = resolve_model_engine(inventory, offer.id);
    if (target && target->engine.id == id) return true;
  }
  return false;
}

}  // namespace korvel::server::targets
