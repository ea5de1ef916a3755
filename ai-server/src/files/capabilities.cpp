/*
 * Builds the JSON description of the file inputs the server accepts and their limits. The formats
 * come from collect_file_type_values and the numbers from shared constants, so they follow those
 * definitions; the other values are literals and must be changed by hand when the behaviour
 * changes.
 */
#include "korvel/server/files/capabilities.hpp"

#include "korvel/server/files/file_types.hpp"
#include "korvel/server/files/limits.hpp"

namespace korvel::server::files {

base::json::JsonValue file_inputs_capability_json() {
  using base::json::JsonValue;

  JsonValue text = JsonValue::object();
  text["state"] = "supported";
  text["formats"] = collect_file_type_values();
  text["encoding"] = "utf-8";
  // decode_file_text accepts a leading byte-order mark and strips it.
  text["utf8_bom"] = true;
  // These are alternatives: input_file_to_text_part refuses a part that gives both or neither.
  text["transport"] = JsonValue::array({"input_file.file_data", "input_file.file_id"});

  JsonValue images = JsonValue::object();
  images["formats"] = JsonValue::array({"png", "jpeg"});
  images["transport"] = "input_image.image_url";
  images["detail"] = "auto";
  images["requires_model_vision"] = true;
  images["requires_separate_image_count_qualification"] = true;

  JsonValue files_api = JsonValue::object();
  files_api["create"] = true;
  files_api["retrieve"] = true;
  files_api["delete"] = true;
  files_api["list"] = false;
  files_api["retrieve_content"] = false;
  files_api["purpose"] = "user_data";
  files_api["requires_client_key"] = true;
  files_api["default_expiration_seconds"] = kDefaultLifetimeSeconds;
  files_api["minimum_expiration_seconds"] = kMinimumLifetimeSeconds;
  // record_is_sound applies the same maximum when stored records are loaded.
  files_api["maximum_expiration_seconds"] = kMaximumLifetimeSeconds;
  files_api["storage"] = "temporary_disk";
  files_api["survives_restart"] = true;
  files_api["cleanup_seconds"] = kCleanupSeconds;
  files_api["upload_timeout_seconds"] = kUploadTimeoutSeconds;

  JsonValue limits = JsonValue::object();
  limits["file_bytes"] = kFileBytes;
  limits["input_files"] = kInputFiles;
  // Bounds the sum of the files counted in one tally, while file_bytes bounds a single file.
  limits["input_file_bytes"] = kInputFileBytes;
  limits["owner_bytes"] = kOwnerBytes;
  limits["owner_files"] = kOwnerFiles;
  limits["total_bytes"] = kTotalBytes;
  limits["total_files"] = kTotalFiles;
  limits["concurrent_uploads"] = kConcurrentUploads;

  JsonValue capability = JsonValue::object();
  capability["text"] = std::move(text);
  capability["images"] = std::move(images);
  capability["files_api"] = std::move(files_api);
  capability["limits"] = std::move(limits);
  capability["file_url"] = false;
  return capability;
}

}  // namespace korvel::server::files
