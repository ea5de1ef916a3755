/*
 * Converts settings from JSON bytes, or from a file descriptor it takes over, and back to a JSON
 * value, using the shared JSON templates.
 */
#include "korvel/core/settings.hpp"

namespace korvel::core {

base::json::JsonResult<Settings> parse_settings_json(std::string_view bytes) {
  return base::json::read_json_bytes<Settings>(bytes);
}

base::json::JsonResult<Settings> read_settings_json(base::UniqueFd fd, std::size_t limit) {
  return base::json::read_json_file<Settings>(std::move(fd), limit);
}

base::json::JsonValue settings_to_value(const Settings& settings) {
  return base::json::to_json_value(settings);
}

}  // namespace korvel::core
