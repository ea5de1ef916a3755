/*
 * Shows and saves the profile with which a model runs on an engine. A save is validated on its own
 * first, then checked against the current records inside the change callback, where the new
 * profile also gets its revision. Reading resolves the target under the lock and builds the answer
 * after releasing it.
 */
#include "korvel/server/admin/model_profiles.hpp"
#include "korvel/server/targets/resolution.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "korvel/core/validation.hpp"
#include "korvel/server/catalog/rules.hpp"
#include "korvel/server/core_state/profile_change.hpp"
#include "korvel/server/jobs/admission.hpp"
#include "korvel/server/targets/identity.hpp"
#include "korvel/server/targets/profile_rules.hpp"

namespace korvel::server::admin {

using base::json::JsonValue;

base::Result<targets::Profile> next_profile(const core_state::CoreState& records,
                                            std::string_view model, targets::Profile body) {
  // A model whose current profile does not resolve cannot take a new one either: the
  // revision to compare with comes from that resolution.
  const targets::ExecutionTarget current =
      KORVEL_TRY(targets::resolve_model_engine(core_state::inventory(records), model));
  // The body must carry the revision the caller last saw; this is tested first, so an outdated
  // save is told of the conflict before any other fault in the profile.
  if (body.revision != current.profile.revision) return base::fail("REVISION_CONFLICT", 409);
  const auto& listed = current.model.compatible_engines;
  // An engine the model does not list and too large a context share one error. A context equal to
  // the maximum passes.
  if (std::ranges::find(listed, body.engine) == listed.end() ||
      body.context > targets::maximum_context(current.model))
    return base::fail("MODEL_ENGINE_INCOMPATIBLE", 400);
  const catalog::Offer* engine = targets::find_installed_engine(records.installed, body.engine);
  if (engine == nullptr) return base::fail("ENGINE_NOT_INSTALLED", 400);
  if (!catalog::engine_supports_backend(*engine, body.backend))
    return base::fail("BACKEND_UNAVAILABLE", 400);
  // A body sent with revision 4 is stored with 5, so a second save that still carries 4 meets the
  // conflict above.
  body.revision += 1;
  return body;
}

base::Result<JsonValue> profile(const AdminCall& call) {
  targets::ExecutionTarget target;
  {
    auto records = call.parts->records.lock();
    target = KORVEL_TRY(
        targets::resolve_model_engine(core_state::inventory(*records), call.param("id")));
  }
  JsonValue answer = JsonValue::object();
  answer["profile"] = targets::profile_to_value(target.profile);
  answer["model"] = catalog::offer_to_value(target.model);
  answer["engine"] = catalog::offer_to_value(target.engine);
  return answer;
}

boost::asio::awaitable<base::Result<JsonValue>> saveProfile(const AdminCall& call,
                                                            targets::Profile body) {
  // Refused before any lock is taken.
  KORVEL_CO_TRY(core::as_api_result(targets::validate_profile(body)));
  // A copy of the id, needed by the callback and again for the lookup after the wait.
  const std::string model = call.param("id");
  auto store = [&](targets::Profiles& copy,
                   const core_state::CoreState& records) -> base::Result<void> {
    // next_profile is evaluated before the insertion, so a refusal returns from the callback with
    // the copy of the profiles untouched.
    copy.insert_or_assign(model, KORVEL_TRY(next_profile(records, model, body)));
    return {};
  };
  KORVEL_CO_TRY_AWAIT(const targets::Profiles saved,
                      co_await core_state::change_profiles(call.parts->records, store));

  JsonValue answer = JsonValue::object();
  // The callback has put this key in, so the lookup finds it after a successful change.
  answer["profile"] = targets::profile_to_value(saved.at(model));
  answer["applies_to"] = "new_jobs";
  answer["pending_jobs_keep_profile"] = true;
  co_return answer;
}

}  // namespace korvel::server::admin
