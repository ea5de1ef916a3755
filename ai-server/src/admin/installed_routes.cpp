/*
 * Lists the installed offers with their profiles, and removes a component by id. The list is built
 * from one read of the records, so the offers, the profiles and the default model agree with each
 * other. Removal hands the records, storage, engines and jobs to the installation code, which
 * decides the outcome.
 */
#include "korvel/server/admin/installed_routes.hpp"

#include <map>
#include <string>

#include "korvel/server/installation/removal.hpp"
#include "korvel/server/targets/resolution.hpp"

namespace korvel::server::admin {

using base::json::JsonValue;

base::Result<JsonValue> installed(const AdminCall& call) {
  const state::AppState& state = call.parts;
  auto records = state->records.read();
  std::map<std::string, JsonValue> effective;
  const targets::Inventory inventory = core_state::inventory(*records);
  for (const catalog::Offer& offer : records->installed) {
    if (!(offer.kind == catalog::OfferKind::model)) continue;
    // A model whose engine does not resolve is skipped without an error, so "effective_profiles"
    // can have fewer entries than there are models in "data".
    if (auto target = targets::resolve_model_engine(inventory, offer.id))
      effective.insert_or_assign(offer.id, targets::profile_to_value(target->profile));
  }
  JsonValue answer = JsonValue::object();
  JsonValue data = JsonValue::array();
  for (const catalog::Offer& offer : records->installed)
    data.push_back(catalog::offer_to_value(offer));
  answer["data"] = std::move(data);
  JsonValue profiles = JsonValue::object();
  // Stored profiles go out as they are, with no check that their model is still installed.
  for (const auto& [id, profile] : records->profiles)
    profiles[id] = targets::profile_to_value(profile);
  answer["profiles"] = std::move(profiles);
  JsonValue effective_profiles = JsonValue::object();
  for (auto& [id, profile] : effective)
    effective_profiles[id] = std::move(profile);
  answer["effective_profiles"] = std::move(effective_profiles);
  answer["default_model"] =
      records->settings.default_model ? JsonValue(*records->settings.default_model) : JsonValue();
  return answer;
}

boost::asio::awaitable<base::Result<JsonValue>> removeComponent(const AdminCall& call) {
  const state::AppState& state = call.parts;
  const installation::RemovalParts parts{state->records, *state->storage, state->engines,
                                         state->jobs};
  // A refused or failed removal leaves here with its own error, so "removed" is never sent as
  // false.
  KORVEL_CO_CHECK(co_await installation::remove_component(parts, call.param("id")));
  JsonValue answer = JsonValue::object();
  answer["removed"] = true;
  co_return answer;
}

}  // namespace korvel::server::admin
