/*
 * Writes plan files below the data directory and filters out text that is not UTF-8.
 */
#include "korvel/server/network/plan_file.hpp"

#include <string>

#include "korvel/base/utf8.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::network {

base::Result<void> write_plan_document(const std::filesystem::path& data_directory,
                                       std::string_view file_name, const PlanDocument& plan) {
  const std::string name = "firewall-plans/" + std::string(file_name);
  return storage::write_record_file(data_directory, name, plan);
}

// Absent and invalid input both give none, so census_live_plans can skip a file name with broken
// bytes by one test.
std::optional<std::string> utf8_or_none(const std::optional<std::string>& bytes) {
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace korvel::server::network
