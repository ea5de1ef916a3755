/*
 * Reads and writes the operations record in the data directory through the shared record file
 * helpers; a read can succeed with an empty optional, which load_operations treats as no
 * operations.
 */
#include "korvel/server/core_state/operations_file.hpp"

#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::core_state {

base::Result<std::optional<Operations>> read_operations(
    const std::filesystem::path& data_directory) {
  return storage::read_record_file(data_directory, operations_file, &parse_operations_json);
}

base::Result<void> write_operations(const std::filesystem::path& data_directory,
                                    const Operations& operations) {
  return storage::write_record_file(data_directory, operations_file, operations);
}

}  // namespace korvel::server::core_state
