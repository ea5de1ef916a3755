#include "korvel/updater/config.hpp"

namespace korvel::updater {

base::json::JsonResult<Config> parse_config_file(base::UniqueFd file) {
  return base::json::read_json_file<Config>(std::move(file), kConfigReadLimit);
}

std::string serialize_config(const Config& config) {
  return base::json::write_json_compact(config);
}

}  // namespace korvel::updater
