/*
 * Keeps uploaded files as one folder per id and tracks them in two maps: pending uploads and
 * finished records. An upload goes through begin_upload, reserve_upload_bytes and finish_upload,
 * which moves its entry from pending to records; an UploadGuard dropped before that abandons it.
 * Deleted, expired and abandoned entries are only marked or outdated at first, and a sweep then
 * removes folder and entry. The maps are shared, so the functions that take a FileStore lock it,
 * while those that take FileMaps rely on the caller's lock.
 */
#include "korvel/server/files/store.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/base/saturating.hpp"
#include "korvel/base/uuid.hpp"
#include "korvel/platform/file_metadata.hpp"
#include "korvel/platform/files.hpp"
#include "korvel/server/component_storage/locations.hpp"
#include "korvel/server/files/bounded_read.hpp"
#include "korvel/server/files/file_types.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::files {
namespace {

using base::saturating_add;
using component_storage::resolve_component_location;
using storage::storage_error;

constexpr std::string_view kIdPrefix = "file-";

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

FileStore::FileStore(std::filesystem::path root, FileMaps maps, const base::Clock& clock)
    : root_(std::move(root)), clock_(clock), maps_(std::move(maps)) {}

std::string new_file_id() {
  return std::string(kIdPrefix) + base::new_uuid_text();
}

// Accepts exactly 41 characters: the 5 of the prefix, then 36 with hyphens at 8, 13, 18 and 23 and
// lower-case hex digits elsewhere. Upper-case digits fail, and so does anything with a path
// separator.
bool is_file_id(std::string_view name) {
  if (!name.starts_with(kIdPrefix)) return false;
  const std::string_view uuid = name.substr(kIdPrefix.size());
  if (uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? uuid[i] != '-' : !is_lower_hex(uuid[i])) return false;
  }
  return true;
}

UploadGuard::UploadGuard(std::shared_ptr<FileStore> store, std::string id)
    : store_(std::move(store)), id_(std::move(id)) {}

UploadGuard& UploadGuard::operator=(UploadGuard&& other) noexcept {
  if (this != &other) {
    // Let go of the upload held so far before its id is overwritten, or nothing would mark it
    // abandoned. The moved-from guard is left with a null store, so its own release does nothing.
    release();
    store_ = std::move(other.store_);
    id_ = std::move(other.id_);
    committed_ = other.committed_;
  }
  return *this;
}

UploadGuard::~UploadGuard() {
  release();
}

std::filesystem::path UploadGuard::dir() const {
  return store_->root() / id_;
}

void UploadGuard::release() {
  // Resetting the store afterwards makes a second call harmless, so an explicit release can come
  // before the destructor.
  if (store_ && !committed_) abandon_upload(*store_, id_);
  store_.reset();
}

// Removes the folder first and the entry second, so a failed removal keeps the entry for another
// try. It stops at the first failure; ids handled before that stay removed. The caller must hold
// the store lock.
base::Result<void> sweep_file_entries(const std::filesystem::path& root, FileMaps& maps,
                                      std::uint64_t now) {
  // Ids are gathered first because erasing inside these loops would invalidate their iterators.
  std::vector<std::string> ids;
  for (const auto& [id, record] : maps.records) {
    if (record.deleted || now >= record.expires_at) ids.push_back(id);
  }
  for (const auto& [id, upload] : maps.pending) {
    if (upload.abandoned) ids.push_back(id);
  }
  for (const auto& id : ids) {
    const auto path = root / id;
    // A folder already gone leaves only the entry to drop.
    if (platform::file_metadata(path, false)) {
      KORVEL_TRY(resolve_component_location(path));
      std::error_code error;
      std::filesystem::remove_all(path, error);
      if (error)
        return std::unexpected(storage_error(platform::IoError::from_errno(error.value())));
    }
    // An id sits in one of the two maps; erasing it from the other does nothing.
    maps.records.erase(id);
    maps.pending.erase(id);
  }
  return {};
}

base::Result<void> sweep_file_store(FileStore& store, std::uint64_t now) {
  const auto held = store.lock();
  return sweep_file_entries(store.root(), store.maps(), now);
}

// Checks whether `bytes` and `files` more would still fit, for the whole store and for this owner.
// Pending uploads count like finished files, so parallel uploads cannot each claim the same room.
// Reaching a limit exactly is allowed.
base::Result<void> check_file_quota(const FileMaps& maps, std::string_view owner,
                                    std::uint64_t bytes, std::size_t files) {
  std::uint64_t all_bytes = bytes;
  std::uint64_t owner_bytes = bytes;
  std::size_t all_files = files + maps.records.size() + maps.pending.size();
  std::size_t owner_files = files;
  const auto count = [&](const std::string& entry_owner, std::uint64_t entry_bytes) {
    all_bytes = saturating_add(all_bytes, entry_bytes);
    if (entry_owner != owner) return;
    owner_bytes = saturating_add(owner_bytes, entry_bytes);
    ++owner_files;
  };
  for (const auto& [id, record] : maps.records)
    count(record.owner, record.bytes);
  for (const auto& [id, upload] : maps.pending)
    count(upload.owner, upload.bytes);
  if (all_bytes > kTotalBytes || owner_bytes > kOwnerBytes || all_files > kTotalFiles ||
      owner_files > kOwnerFiles) {
    return base::fail("FILE_QUOTA_EXCEEDED", 429);
  }
  return {};
}

base::Result<UploadGuard> begin_upload(std::shared_ptr<FileStore> store, const std::string& owner) {
  const auto held = store->lock();
  auto& maps = store->maps();
  // Sweeping before the quota check gives back the room of expired and abandoned files.
  KORVEL_TRY(sweep_file_entries(store->root(), maps, store->now()));
  KORVEL_TRY(check_file_quota(maps, owner, 0, 1));
  std::string id = new_file_id();
  KORVEL_TRY(resolve_component_location(store->root()));
  KORVEL_TRY_MAP(platform::create_private_dir(store->root() / id), storage_error);
  // Entered only once the folder exists, so a failed creation leaves no entry that takes up quota.
  maps.pending.emplace(id, PendingUpload{owner, 0, false});
  return UploadGuard(std::move(store), std::move(id));
}

// Called before bytes are written, so the limits hold for data still on its way to disk. A refused
// call leaves the reserved count unchanged.
base::Result<void> reserve_upload_bytes(const UploadGuard& guard, std::uint64_t bytes) {
  FileStore& store = guard.store();
  const auto held = store.lock();
  auto& maps = store.maps();
  const auto upload = maps.pending.find(guard.id());
  if (upload == maps.pending.end()) return base::fail("STORAGE_UNAVAILABLE", 500);
  if (saturating_add(upload->second.bytes, bytes) > kFileBytes)
    return base::fail("FILE_SIZE_LIMIT", 413);
  // Zero new files, since begin_upload already entered this upload in pending and the quota check
  // counts it there.
  KORVEL_TRY(check_file_quota(maps, upload->second.owner, bytes, 0));
  upload->second.bytes += bytes;
  return {};
}

base::Result<base::json::JsonValue> finish_upload(UploadGuard& guard, const std::string& filename,
                                                  std::uint64_t lifetime) {
  FileStore& store = guard.store();
  const auto dir = guard.dir();
  // Reading and decoding happen before the lock is taken, so a large file does not hold up other
  // requests meanwhile.
  const std::string content =
      KORVEL_TRY_MAP(read_file_limited(dir / "content", kFileBytes), storage_error);
  // Only success or failure matters here; the decoded text is not kept.
  KORVEL_TRY(decode_file_text(content));

  const auto held = store.lock();
  auto& maps = store.maps();
  const auto upload = maps.pending.find(guard.id());
  if (upload == maps.pending.end()) return base::fail("STORAGE_UNAVAILABLE", 500);
  Record record;
  record.id = guard.id();
  record.owner = upload->second.owner;
  record.filename = filename;
  record.bytes = content.size();
  record.sha256 = base::crypto::sha256_hex(content);
  record.created_at = store.now();
  record.expires_at = saturating_add(record.created_at, lifetime);
  // The record reaches the disk before the maps change. If the write fails, the entry stays
  // pending and the guard uncommitted, so its release discards the upload.
  KORVEL_TRY_MAP(platform::write_file_atomic(dir / "record.json", write_file_record_json(record)),
                 storage_error);
  auto object = file_object_json(record);
  maps.pending.erase(upload);
  maps.records.emplace(record.id, std::move(record));
  // From here on the guard's release leaves the folder alone.
  guard.committed_ = true;
  return object;
}

void abandon_upload(FileStore& store, const std::string& id) {
  const auto held = store.lock();
  auto& maps = store.maps();
  if (const auto upload = maps.pending.find(id); upload != maps.pending.end())
    upload->second.abandoned = true;
  // A failure leaves the mark for the next sweep.
  (void)sweep_file_entries(store.root(), maps, store.now());
}

// Gives the same null for an unknown, deleted, expired or foreign file, so callers answer all four
// alike and do not reveal that another owner's id exists. A file with expires_at 100 is already
// gone at 100. The pointer leads into the maps and is good only while the lock is held and the
// entry stays.
const Record* find_visible_record(const FileMaps& maps, std::string_view owner, std::string_view id,
                                  std::uint64_t now) {
  const auto found = maps.records.find(std::string(id));
  if (found == maps.records.end()) return nullptr;
  const Record& record = found->second;
  if (record.deleted || record.owner != owner || now >= record.expires_at) return nullptr;
  return &record;
}

base::Result<UserFile> read_user_file(FileStore& store, std::string_view owner, std::string_view id,
                                      std::uint64_t now) {
  // Held during the disk read as well, so no sweep can remove the folder halfway through.
  const auto held = store.lock();
  const Record* record = find_visible_record(store.maps(), owner, id, now);
  if (record == nullptr) return base::fail("FILE_NOT_FOUND", 404);
  const auto dir = store.root() / record->id;
  KORVEL_TRY(resolve_component_location(dir));
  std::string content =
      KORVEL_TRY_MAP(read_file_limited(dir / "content", kFileBytes), storage_error);
  // The size is compared first, so the hash is computed only when the lengths agree.
  if (content.size() != record->bytes || base::crypto::sha256_hex(content) != record->sha256)
    return base::fail("FILE_STORAGE_CORRUPT", 503);
  return UserFile{record->filename, std::move(content)};
}

base::Result<std::string> delete_user_file(FileStore& store, std::string_view owner,
                                           std::string_view id, std::uint64_t now) {
  const auto held = store.lock();
  auto& maps = store.maps();
  const Record* record = find_visible_record(maps, owner, id, now);
  if (record == nullptr) return base::fail("FILE_NOT_FOUND", 404);
  // Work on a copy: if writing the mark to disk fails, the record in memory is unchanged and the
  // file stays visible.
  Record deleted = *record;
  deleted.deleted = true;
  const auto dir = store.root() / deleted.id;
  KORVEL_TRY(resolve_component_location(dir));
  KORVEL_TRY_MAP(platform::write_file_atomic(dir / "record.json", write_file_record_json(deleted)),
                 storage_error);
  // Taken before the move below, and needed after the sweep, which may erase the record.
  std::string removed = deleted.id;
  maps.records[removed] = std::move(deleted);
  // The mark already hides the file; a later sweep finishes what this one cannot.
  (void)sweep_file_entries(store.root(), maps, store.now());
  return removed;
}

// Builds the public view of a record; owner and hash are left out.
base::json::JsonValue file_object_json(const Record& record) {
  base::json::JsonValue object = base::json::JsonValue::object();
  object["id"] = record.id;
  object["object"] = "file";
  object["filename"] = record.filename;
  object["bytes"] = record.bytes;
  object["created_at"] = record.created_at;
  object["expires_at"] = record.expires_at;
  object["purpose"] = "user_data";
  object["status"] = "processed";
  return object;
}

}  // namespace korvel::server::files
