/*
 * Reads job records from JSON bytes, handing parse errors back in the result, and turns one record
 * into JSON.
 */
#include "korvel/server/jobs/metadata.hpp"

namespace korvel::server::jobs {

base::json::JsonResult<std::vector<Metadata>> parse_jobs_json(std::string_view bytes) {
  return base::json::read_json_bytes<std::vector<Metadata>>(bytes);
}

base::json::JsonValue job_record_to_value(const Metadata& job) {
  return base::json::to_json_value(job);
}

}  // namespace korvel::server::jobs
