/*
 * Converts profiles between JSON and their types; the range rules are applied separately, by
 * validate_profile.
 */
#include "korvel/server/targets/profile.hpp"

namespace korvel::server::targets {

base::json::JsonResult<Profiles> parse_profiles_json(std::string_view bytes) {
  return base::json::read_json_bytes<Profiles>(bytes);
}

base::json::JsonValue profile_to_value(const Profile& profile) {
  return base::json::to_json_value(profile);
}

}  // namespace korvel::server::targets
