#include "korvel/server/capability_knowledge/effective.hpp"

#include "korvel/core/engine_request.hpp"
#include "korvel/server/reasoning/support.hpp"

namespace korvel::server::capability_knowledge {

using base::json::JsonValue;

std::optional<JsonValue> evaluate_effective_capabilities(const state::StateRecords&,
                                                         const jobs::ExecutionTarget&) {
  return std::nullopt;
}

// Knowledge comes only from evaluate_effective_capabilities, so the functions below meet
// targets without it. Should one carry knowledge anyway, nothing here can show the request
// qualified, and it is refused rather than run unchecked.

base::Result<void> check_request_capabilities(const jobs::ExecutionTarget& target,
                                              const JsonValue&) {
  if (target.knowledge) return base::fail("CAPABILITY_UNAVAILABLE", 400);
  return {};
}

bool request_matches_tested_profile(const jobs::ExecutionTarget& target, const JsonValue& request) {
  if (target.knowledge || !request.is_object()) return false;
  const auto messages = request.find("messages");
  if (messages == request.end() || !messages->is_array()) return true;
  std::uint64_t images = 0;
  for (const JsonValue& message : *messages)
    images = reasoning::count_image_parts(images, message);
  return images == 0;
}

void collect_request_assertions(jobs::ExecutionTarget&, const JsonValue&) {}

JsonValue apply_profile_to_engine_request(const jobs::ExecutionTarget&, const JsonValue& request) {
  return core::build_engine_request(request);
}

}  // namespace korvel::server::capability_knowledge
