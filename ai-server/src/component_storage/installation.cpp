/*
 * Gives the capacity types their JSON form by passing each to the shared to_json_value conversion,
 * so no field is picked or renamed here.
 */
#include "korvel/server/component_storage/installation.hpp"

namespace korvel::server::component_storage {

namespace json = base::json;

json::JsonValue install_assessment_to_value(const InstallationCapacity& capacity) {
  return json::to_json_value(capacity);
}

json::JsonValue capacity_volume_to_value(const CapacityVolume& volume) {
  return json::to_json_value(volume);
}

json::JsonValue capacity_location_to_value(const CapacityLocation& location) {
  return json::to_json_value(location);
}

}  // namespace korvel::server::component_storage
