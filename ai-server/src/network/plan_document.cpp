/*
 * Reads stored plans, up to a size limit, and builds the text their mac covers.
 */
#include "korvel/server/network/plan_document.hpp"

namespace korvel::server::network {

namespace json = base::json;

json::JsonResult<PlanDocument> read_plan_document_json(base::UniqueFd fd) {
  return json::read_json_file<PlanDocument>(std::move(fd), plan_document_limit);
}

// The mac itself is left out, as it is derived from this text. Changing the members or the compact
// form changes the mac of plans already stored.
std::string plan_mac_text(const PlanDocument& plan) {
  const json::JsonValue text = json::object_from_entries({
      {"id", plan.id},
      {"expires_at", plan.expires_at},
      {"baseline", plan.baseline},
      {"target", json::to_json_value(plan.target)},
      {"profiles", plan.profiles},
      {"observed_profiles", plan.observed_profiles},
  });
  return json::write_json_compact(text);
}

}  // namespace korvel::server::network
