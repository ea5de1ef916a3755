/*
 * Rebuilds the file store from the folders on disk. load_file_store opens or creates the root,
 * load_entry checks each entry, and the collected records go into a new FileStore that is swept
 * once before it is returned. A folder without a record is removed as an unfinished upload, but an
 * entry that breaks the rules fails the whole load instead of being skipped. Content is compared
 * by size only; its hash is not computed here.
 */
#include "korvel/server/files/loading.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "korvel/base/utf8.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/platform/file_metadata.hpp"
#include "korvel/platform/files.hpp"
#include "korvel/server/component_storage/locations.hpp"
#include "korvel/server/files/bounded_read.hpp"
#include "korvel/server/files/file_types.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::files {
namespace {

namespace fs = std::filesystem;
using component_storage::resolve_component_location;
using storage::storage_error;

std::unexpected<base::Error> corrupt() {
  return base::fail("FILE_STORAGE_CORRUPT", 503);
}

std::unexpected<base::Error> failed(const std::error_code& error) {
  return std::unexpected(storage_error(platform::IoError::from_errno(error.value())));
}

// The rules a stored record must keep, beyond its field types.
bool record_is_sound(const Record& record, const std::string& folder) {
  // The id must equal the folder name, so a record copied into another folder is refused.
  if (record.id != folder || record.bytes > kFileBytes) return false;
  if (record.owner.size() < 4 || record.owner.size() > 256 || !record.owner.starts_with("key:"))
    return false;
  if (record.sha256.size() != 64) return false;
  // The first test must come first: it ensures that expires_at is the larger value before the
  // subtraction. Deleted records are exempt from both.
  if (!record.deleted && (record.created_at >= record.expires_at ||
                          record.expires_at - record.created_at > kMaximumLifetimeSeconds)) {
    return false;
  }
  return file_type_from_filename(record.filename).has_value();
}

// One entry of `user-files`: its record, or none when it was an unfinished upload (removed).
base::Result<std::optional<Record>> load_entry(const fs::path& root,
                                               const fs::directory_entry& entry,
                                               std::uint64_t now) {
  const std::string name = base::decode_utf8_lossy(entry.path().filename().native());
  if (!is_file_id(name)) return corrupt();
  std::error_code error;
  // symlink_status does not follow links, so a link to a directory is refused too.
  const auto type = entry.symlink_status(error).type();
  if (error) return failed(error);
  if (type != fs::file_type::directory) return corrupt();

  const fs::path dir = root / name;
  KORVEL_TRY(resolve_component_location(dir));
  auto bytes = read_file_limited(dir / "record.json", kRecordFileBytes);
  if (!bytes) {
    // Only a missing record marks an unfinished upload. A record that is too long or unreadable is
    // reported as corrupt, and its folder is not deleted.
    if (!platform::is_not_found(bytes.error())) return corrupt();
    // An upload that never completed.
    fs::remove_all(dir, error);
    if (error) return failed(error);
    return std::optional<Record>();
  }
  auto record = parse_file_record_json(*bytes);
  if (!record || !record_is_sound(*record, name)) return corrupt();

  // Deleted and expired records are accepted without looking at their content, so a missing
  // content file does not fail the load. A record whose expires_at equals now has already expired.
  if (!record->deleted && now < record->expires_at) {
    const base::UniqueFd content =
        KORVEL_TRY_MAP(platform::open_regular_file_safely(dir / "content"), storage_error);
    struct stat info {};
    if (::fstat(content.get(), &info) != 0)
      return std::unexpected(storage_error(platform::IoError::last()));
    if (static_cast<std::uint64_t>(info.st_size) != record->bytes) return corrupt();
  }
  return std::optional<Record>(std::move(*record));
}

}  // namespace

base::Result<std::shared_ptr<FileStore>> load_file_store(const fs::path& data_directory,
                                                         const base::Clock& clock) {
  const fs::path canonical =
      KORVEL_TRY_MAP(platform::canonical_path(data_directory), storage_error);
  const fs::path root = canonical / "user-files";
  if (!platform::file_metadata(root, true)) {
    KORVEL_TRY_MAP(platform::create_private_dir(root), storage_error);
  } else {
    KORVEL_TRY(resolve_component_location(root));
  }

  // One time serves all entries, so they are judged alike; the sweep reads the clock again.
  const std::uint64_t now = base::unix_now(clock);
  FileMaps maps;
  std::error_code error;
  fs::directory_iterator entries(root, error);
  if (error) return failed(error);
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return failed(error);
    auto record = KORVEL_TRY(load_entry(root, *entries, now));
    if (record) maps.records.emplace(record->id, std::move(*record));
  }
  // A failed increment makes the iterator equal to end and so leaves the loop before the test
  // inside it; without this test a partial listing would pass as complete.
  if (error) return failed(error);

  auto store = std::make_shared<FileStore>(root, std::move(maps), clock);
  KORVEL_TRY(sweep_file_store(*store, base::unix_now(clock)));
  return store;
}

}  // namespace korvel::server::files
