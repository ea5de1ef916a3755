// The user file store: the folder `user-files` of the data directory with one folder per file
// (named by its id, holding `content` and, once the upload completed, `record.json`), the
// index of stored records and uploads in progress, the quotas, visibility and the sweep that
// removes expired, deleted and abandoned files.
//
// One `FileStore` is shared by every handler and the cleanup task. A single mutex guards both
// maps; every operation below takes it once and keeps it over the file-system work that must
// change together with the maps (a sweep, a new upload folder, a `record.json` write, a read
// of content), so those block the calling thread: call them on the blocking pool, except
// `reserve_upload_bytes`, `find_visible_record` (under `lock()`) and `file_object_json`,
// which touch no file. Uploads write their content outside the lock. The upload slots are a
// counting permit taken without waiting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "korvel/base/async/permit.hpp"
#include "korvel/base/clock.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/files/limits.hpp"
#include "korvel/server/files/record.hpp"

namespace korvel::server::files {

// An upload between its start and its record (memory only).
struct PendingUpload {
  std::string owner;
  std::uint64_t bytes = 0;  // content bytes accepted so far
  bool abandoned = false;   // ended without a record; the next sweep removes it
};

// Both keyed by file id, ordered by its bytes; an id is in at most one of them.
struct FileMaps {
  std::map<std::string, Record> records;
  std::map<std::string, PendingUpload> pending;
};

class FileStore {
 public:
  // `root` is `user-files` below the canonical data directory; `clock` outlives the store.
  FileStore(std::filesystem::path root, FileMaps maps, const base::Clock& clock);
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const base::Clock& clock() const { return clock_; }
  // The wall clock in Unix seconds.
  std::uint64_t now() const { return base::unix_now(clock_); }

  // The maps are read and changed only while the returned lock is held.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  FileMaps& maps() { return maps_; }

  base::Permit& upload_slots() { return upload_slots_; }

 private:
  const std::filesystem::path root_;
  const base::Clock& clock_;
  std::mutex mutex_;
  FileMaps maps_;
  base::Permit upload_slots_{kConcurrentUploads};
};

// "file-" and a random version-4 UUID in its canonical lower-case form.
std::string new_file_id();
// Whether `name` is "file-" and a UUID that reads back as the same 36 lower-case characters.
bool is_file_id(std::string_view name);

// The handle of one upload in progress, owned by the upload. Destroying or releasing it
// before `finish_upload` committed it abandons the upload: its folder goes and its quota use
// with it. Move-only; one owner at a time.
class UploadGuard {
 public:
  UploadGuard(std::shared_ptr<FileStore> store, std::string id);
  UploadGuard(UploadGuard&& other) noexcept = default;
  UploadGuard& operator=(UploadGuard&& other) noexcept;
  UploadGuard(const UploadGuard&) = delete;
  UploadGuard& operator=(const UploadGuard&) = delete;
  ~UploadGuard();

  const std::string& id() const { return id_; }
  std::filesystem::path dir() const;
  bool committed() const { return committed_; }
  FileStore& store() const { return *store_; }

  // Abandons the upload now unless it was committed (blocks on the sweep); afterwards the
  // guard holds nothing.
  void release();

 private:
  friend base::Result<base::json::JsonValue> finish_upload(UploadGuard&, const std::string&,
                                                           std::uint64_t);
  std::shared_ptr<FileStore> store_;
  std::string id_;
  bool committed_ = false;
};

// Starts an upload for `owner`: sweeps, checks the quota for one more file, makes a new id and
// its folder (mode 0700) and records it as pending. "FILE_QUOTA_EXCEEDED" 429; sweep, path
// check and folder errors.
base::Result<UploadGuard> begin_upload(std::shared_ptr<FileStore> store, const std::string& owner);

// Counts `bytes` more content of the upload before they are written: "FILE_SIZE_LIMIT" 413
// past 4 MiB for the file, "FILE_QUOTA_EXCEEDED" 429, "STORAGE_UNAVAILABLE" 500 when the upload
// is no longer pending. Touches no file.
base::Result<void> reserve_upload_bytes(const UploadGuard& guard, std::uint64_t bytes);

// Completes the upload: reads `content` back (bounded), checks it as text, and writes
// `record.json` with the digest and the expiry `lifetime` seconds from now; then the upload
// becomes a stored record and the guard is committed. Returns the file object.
// "INVALID_FILE_ENCODING" 400, "STORAGE_UNAVAILABLE" 500 and read and write errors; on any of
// them memory is unchanged and the guard stays uncommitted.
base::Result<base::json::JsonValue> finish_upload(UploadGuard& guard, const std::string& filename,
                                                  std::uint64_t lifetime);

// Marks the pending upload abandoned and sweeps, dropping a sweep error (the mark stays for
// the next sweep).
void abandon_upload(FileStore& store, const std::string& id);

// The record of `id` visible to `owner` at Unix time `now` (stored, not deleted, the same
// owner byte for byte, not yet expired), or null. The caller holds the store's lock.
const Record* find_visible_record(const FileMaps& maps, std::string_view owner, std::string_view id,
                                  std::uint64_t now);

// A stored file's name and content.
struct UserFile {
  std::string filename;
  std::string content;
};

// The content of a visible file, checked against its length and digest: "FILE_NOT_FOUND" 404,
// "FILE_STORAGE_CORRUPT" 503, path check and read errors.
base::Result<UserFile> read_user_file(FileStore& store, std::string_view owner, std::string_view id,
                                      std::uint64_t now);

// Marks a visible file deleted (in `record.json` first, then in memory) and sweeps, dropping a
// sweep error. "FILE_NOT_FOUND" 404, "STORAGE_UNAVAILABLE" 500, path check and write errors,
// with the record unchanged.
base::Result<std::string> delete_user_file(FileStore& store, std::string_view owner,
                                           std::string_view id, std::uint64_t now);

// Removes, under the lock, the folders and entries of records deleted or expired at `now`,
// then of abandoned uploads, in id order. Stops at the first failure (a path that fails its
// check, a folder that cannot be removed); what is left is swept next time.
base::Result<void> sweep_file_store(FileStore& store, std::uint64_t now);
// The same with the lock already held.
base::Result<void> sweep_file_entries(const std::filesystem::path& root, FileMaps& maps,
                                      std::uint64_t now);

// Whether `owner` may add `bytes` bytes and `files` files (0 or 1) within the owner's and the
// store's limits, records and uploads in progress counted: "FILE_QUOTA_EXCEEDED" 429.
base::Result<void> check_file_quota(const FileMaps& maps, std::string_view owner,
                                    std::uint64_t bytes, std::size_t files);

// The answer object of the files routes: id, object "file", filename, bytes, created_at,
// expires_at, purpose "user_data", status "processed".
base::json::JsonValue file_object_json(const Record& record);

}  // namespace korvel::server::files
