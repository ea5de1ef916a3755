/*
 * Stores the layout and the migration journal as pretty JSON, each under its own fixed name in the
 * data directory.
 */
#include "korvel/server/component_storage/records_file.hpp"

#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::component_storage {

// Writing a layout whose transaction equals the journal's id is what makes recovery treat the move
// as committed.
base::Result<void> write_storage_layout(const std::filesystem::path& data_directory,
                                        const Layout& layout) {
  return storage::write_record_bytes(data_directory, storage_layout_file,
                                     layout_to_pretty_json(layout));
}

base::Result<void> write_migration_journal(const std::filesystem::path& data_directory,
                                           const Journal& journal) {
  return storage::write_record_bytes(data_directory, migration_journal_file,
                                     journal_to_pretty_json(journal));
}

}  // namespace korvel::server::component_storage
