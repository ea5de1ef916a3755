/*
 * Turns a file record into compact JSON and back, the form store.cpp keeps as record.json.
 */
#include "korvel/server/files/record.hpp"

namespace korvel::server::files {

base::json::JsonResult<Record> parse_file_record_json(std::string_view bytes) {
  return base::json::read_json_bytes<Record>(bytes);
}

std::string write_file_record_json(const Record& record) {
  return base::json::write_json_compact(record);
}

}  // namespace korvel::server::files
