#include "korvel/server/files/file_types.hpp"

namespace korvel::server::files {

base::json::JsonValue collect_file_type_values() {
  using base::json::JsonValue;
  JsonValue formats = JsonValue::array();
  for (const auto& type : FILE_TYPES) {
    JsonValue extensions = JsonValue::array();
    for (const auto extension : type.extensions)
      extensions.push_back(extension);
    JsonValue entry = JsonValue::object();
    entry["category"] = type.category;
    entry["extensions"] = std::move(extensions);
    entry["mime_type"] = type.mime_type;
    formats.push_back(std::move(entry));
  }
  return formats;
}

}  // namespace korvel::server::files
