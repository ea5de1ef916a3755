/*
 * Converts layouts and migration journals between JSON text and their record types, and builds
 * JSON values for responses or further use. Parsing hands back the JSON reader's own result, while
 * writing refuses records whose strings are not valid UTF-8.
 */
#include "korvel/server/component_storage/records.hpp"

#include "korvel/base/utf8.hpp"

namespace korvel::server::component_storage {

namespace json = base::json;

namespace {

// The writer copies string bytes as they are, so its text is UTF-8 exactly when every
// path and text of the record is.
base::Result<std::string> checked(std::string text) {
  if (!base::is_valid_utf8(text)) return base::fail("STORAGE_UNAVAILABLE", 500);
  return text;
}

// Covers the root, the optional transaction, and both the key and the path of each location.
bool layout_is_utf8(const Layout& layout) {
  if (!base::is_valid_utf8(layout.root)) return false;
  if (layout.transaction && !base::is_valid_utf8(*layout.transaction)) return false;
  for (const auto& [key, path] : layout.locations) {
    if (!base::is_valid_utf8(key) || !base::is_valid_utf8(path)) return false;
  }
  return true;
}

}  // namespace

json::JsonResult<Layout> parse_storage_layout_json(std::string_view bytes) {
  return json::read_json_bytes<Layout>(bytes);
}

json::JsonResult<Journal> parse_migration_journal_json(std::string_view bytes) {
  return json::read_json_bytes<Journal>(bytes);
}

// No text is produced here that could be checked afterwards, so the strings are checked before the
// conversion.
base::Result<json::JsonValue> layout_to_value(const Layout& layout) {
  if (!layout_is_utf8(layout)) return base::fail("STORAGE_UNAVAILABLE", 500);
  return json::to_json_value(layout);
}

base::Result<std::string> layout_to_pretty_json(const Layout& layout) {
  return checked(json::write_json_pretty(layout));
}

// A journal with one path that is not UTF-8 yields STORAGE_UNAVAILABLE instead of text.
base::Result<std::string> journal_to_pretty_json(const Journal& journal) {
  return checked(json::write_json_pretty(journal));
}

json::JsonValue server_folder_volume_to_value(std::optional<std::string> display_name,
                                              std::optional<std::string> label,
                                              std::optional<std::string> mount_path) {
  return json::to_json_value(
      ServerFolderVolume{std::move(display_name), std::move(label), std::move(mount_path)});
}

}  // namespace korvel::server::component_storage
