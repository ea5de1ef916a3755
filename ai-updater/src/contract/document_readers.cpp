/*
 * Reads the updater's JSON documents from open descriptors, each into its own type but all with
 * one set of options. Each reader takes over the descriptor and passes the caller's size limit to
 * read_json_file. The config, release and request parsers use updater_read_options too, so a
 * change there reaches them as well.
 */
#include "korvel/updater/json_file.hpp"
#include "korvel/updater/program_files.hpp"
#include "korvel/updater/settings_snapshot.hpp"

namespace korvel::updater {

base::json::ReadOptions updater_read_options() {
  base::json::ReadOptions options;
  // The one departure from the default options; parse_updater_reply_json reads with the plain
  // defaults instead.
  options.negative_zero_is_negative = true;
  return options;
}

base::json::JsonResult<Bundle> parse_bundle_file(base::UniqueFd file, std::size_t limit) {
  return base::json::read_json_file<Bundle>(std::move(file), limit, updater_read_options());
}

base::json::JsonResult<ProgramBackup> parse_program_backup_file(base::UniqueFd file,
                                                                std::size_t limit) {
  return base::json::read_json_file<ProgramBackup>(std::move(file), limit, updater_read_options());
}

base::json::JsonResult<std::vector<Entry>> parse_snapshot_file(base::UniqueFd file,
                                                               std::size_t limit) {
  return base::json::read_json_file<std::vector<Entry>>(std::move(file), limit,
                                                        updater_read_options());
}

// For a document of no fixed shape: the result is a generic JSON value, so checking its fields is
// left to the caller.
base::json::JsonResult<base::json::JsonValue> parse_json_value_file(base::UniqueFd file,
                                                                    std::size_t limit) {
  return base::json::read_json_file<base::json::JsonValue>(std::move(file), limit,
                                                           updater_read_options());
}

}  // namespace korvel::updater
