// Replacement of stored files and creation of private folders.
//
// `write_file_atomic` replaces a file through a flushed temporary sibling in a folder of mode
// 0700, so a reader or a crash sees either the whole old or the whole new content. The other
// operations are the small folder and rename steps that the same callers need. Paths are byte
// strings as the system takes them (relative ones against the working directory, links
// followed); a path holding a NUL byte fails with an invalid-input error. Every error keeps
// the errno of the call that failed, so a full disk reads as `storage_full()`.
//
// Free functions without state: each runs its system calls on the calling thread and may be
// called from several threads at once (two writes of one target both succeed; the later
// rename wins).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/base/unique_fd.hpp"
#include "korvel/platform/io_error.hpp"

namespace korvel::platform {

// Replaces the file at `path` with exactly `bytes`: the parent folder and missing ancestors
// are created, the parent is set to mode 0700 and the new file has mode 0600. A path without
// a parent ("" or "/") gives kInvalidStoragePath. A failed write leaves no temporary behind.
IoResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
// The same, the content given as pieces that follow one another (written without joining).
IoResult<void> write_file_atomic(const std::filesystem::path& path,
                                 std::span<const std::string_view> pieces);

// The failure of write_file_atomic_reporting: `replaced` when the new content was already
// renamed into place and only the flush of its folder failed (a crash may still bring the old
// file back, but every reader sees the new one now).
struct AtomicWriteFailure {
  IoError error;
  bool replaced = false;
};
// write_file_atomic, telling a failure after the rename apart from one that left the old
// file as it was. For writers that must count the new content as committed once it is seen.
std::expected<void, AtomicWriteFailure> write_file_atomic_reporting(
    const std::filesystem::path& path, std::string_view bytes);
std::expected<void, AtomicWriteFailure> write_file_atomic_reporting(
    const std::filesystem::path& path, std::span<const std::string_view> pieces);

// Removes, in `folder` alone, the regular files whose names are exactly those of
// write_file_atomic's temporaries (".tmp" and six letters or digits): the copies a write
// leaves when the process is killed in the middle of it. Other files, folders, symbolic links
// (and what they point to) stay. Call it only where no write into the folder can be running
// (at start, under the instance lock). A missing folder holds nothing. Returns how many were
// removed.
IoResult<std::size_t> remove_atomic_write_temporaries(const std::filesystem::path& folder);
// The same in a folder the caller holds open (its descriptor is not moved or closed).
IoResult<std::size_t> remove_atomic_write_temporaries(int folder);

// A new file under a name of write_file_atomic's temporaries (".tmp" and six letters or
// digits), made exclusively with mode 0600 in the open folder `directory`, which must stay
// open while the file lives. It is closed and removed when dropped, unless it was renamed
// into place: for a writer that streams a large file into place the same way.
class TemporaryFile {
 public:
  TemporaryFile(int directory, std::string name, base::UniqueFd file);
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile();

  int fd() const { return file_.get(); }
  const std::string& name() const { return name_; }
  void mark_renamed() { renamed_ = true; }
  // Renames it to `name` in the same folder, replacing what is there; it then stays.
  IoResult<void> rename_to(std::string_view name);

 private:
  int directory_;
  std::string name_;
  base::UniqueFd file_;
  bool renamed_ = false;
};

// EEXIST when a hundred random names were all taken; the system error otherwise.
IoResult<TemporaryFile> create_temporary_file(int directory);

// Renames a file or folder only when `to` does not exist yet (EEXIST otherwise). No fallback
// where the file system lacks the flag (ENOSYS or EINVAL is returned).
IoResult<void> rename_no_replace(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// Creates the folder and any missing ancestors (mode 0777 less the umask; an existing folder
// is fine), then sets the named folder alone to 0700.
IoResult<void> create_private_dir_all(const std::filesystem::path& path);

// Creates exactly this folder (EEXIST when it exists, ENOENT without its parent), mode 0700.
IoResult<void> create_private_dir(const std::filesystem::path& path);

// Flushes a folder's entries to disk, so that a rename into it survives a crash.
IoResult<void> sync_directory(const std::filesystem::path& path);

// The durable steps of write_file_atomic, in the order they must happen: the content written
// to the temporary, the temporary flushed, renamed over the target, then the folder flushed.
enum class AtomicWriteStep { write, sync_file, rename, sync_folder };

// For tests: while an instance lives, write_file_atomic calls on its thread report each step
// once it has succeeded, with the descriptor it acted on (the temporary for `write` and
// `sync_file`, the folder for `rename` and `sync_folder`). Scopes nest; the programs install
// none.
class ScopedAtomicWriteObserver {
 public:
  using Observer = std::function<void(AtomicWriteStep step, int fd)>;
  explicit ScopedAtomicWriteObserver(Observer observer);
  ~ScopedAtomicWriteObserver();
  ScopedAtomicWriteObserver(const ScopedAtomicWriteObserver&) = delete;
  ScopedAtomicWriteObserver& operator=(const ScopedAtomicWriteObserver&) = delete;

 private:
  Observer observer_;
  const Observer* previous_;
};

}  // namespace korvel::platform
