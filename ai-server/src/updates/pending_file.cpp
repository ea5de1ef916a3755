/*
 * Loads and saves the pending update record in the data directory, leaving the JSON form to the
 * parse and serialize functions of the record.
 */
#include "korvel/server/updates/pending_file.hpp"

#include "korvel/platform/crash_point.hpp"
#include "korvel/platform/files.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::updates {

base::Result<std::optional<Pending>> read_pending_update(
    const std::filesystem::path& data_directory) {
  return storage::read_nullable_record_file(data_directory, pending_update_file,
                                            &parse_pending_update_json);
}

base::Result<void> write_pending_update(const std::filesystem::path& data_directory,
                                        const std::optional<Pending>& pending) {
  // A kill with the new text flushed beside the record but not yet in its place.
  platform::ScopedAtomicWriteObserver observer([](platform::AtomicWriteStep step, int) {
    // The observer is called for the steps of the write below, and only the file sync step reaches
    // the crash point. It must stay in scope until that write returns.
    if (step == platform::AtomicWriteStep::sync_file) platform::crash_point("pending_flushed");
  });
  return storage::write_record_bytes(data_directory, pending_update_file,
                                     serialize_pending_update(pending));
}

}  // namespace korvel::server::updates
