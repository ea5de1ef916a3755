// The stored HTTPS state, `tls/state.json`, with its one writer and the TLS lock.
//
// Every request needs the state (host check, HTTPS redirect, forwarded requests, HSTS), so
// the record keeps it in memory as an immutable snapshot: a change through
// `change_tls_state` writes the file and swaps the snapshot, and while `follow_tls_state`
// (state_watch.hpp) runs, a write by anyone else swaps it too; `current` then does no file
// work at all. Without that follower (it could not start, or it is not run, as in tools and
// tests) `current` notices a change by the file's identity, size and times, one `stat` a
// call. A state that could not be read is not kept: the next call reads again.
//
// The TLS lock is held across whole TLS procedures (a TLS change, a renewal round, the start's
// activation, the HTTPS listener set's start and end), waits included; every change of the
// state is made by its holder.
//
// Owned by the application state; every member may be called from any thread at once. The
// change functions block on the disk (or run on the blocking pool); `current` blocks only
// while it has to read.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/async/async_mutex.hpp"
#include "korvel/base/error.hpp"
#include "korvel/server/tls/state.hpp"

namespace korvel::server::tls {

class TlsRecord;

// Refuses or changes the copy of the stored state it is handed (the default state when there
// is no file).
using TlsStateChange = std::function<base::Result<void>(TlsState& copy)>;

// Check, copy, write, swap: the stored state is read, `change` edits a copy, the copy is
// written and only then becomes the snapshot, so a refusal or a failed write leaves file and
// memory as they were. The state as stored; "STORAGE_CORRUPT" 503 or the storage errors of
// the read, the refusal of `change`, the storage errors of the write. The caller holds the
// TLS lock; `change_tls_state_now` blocks, `change_tls_state` runs on the blocking pool.
base::Result<TlsState> change_tls_state_now(TlsRecord& record, const TlsStateChange& change);
boost::asio::awaitable<base::Result<TlsState>> change_tls_state(TlsRecord& record,
                                                                TlsStateChange change);
// The change that puts `state` in the place of the stored one, on the blocking pool.
boost::asio::awaitable<base::Result<TlsState>> replace_tls_state(TlsRecord& record, TlsState state);

class TlsRecord {
 public:
  explicit TlsRecord(std::filesystem::path data_directory);
  TlsRecord(const TlsRecord&) = delete;
  TlsRecord& operator=(const TlsRecord&) = delete;

  // The TLS lock (see above). Honours asio per-operation cancellation.
  boost::asio::awaitable<base::AsyncMutex::Guard> lock() { return lock_.lock(); }
  std::optional<base::AsyncMutex::Guard> try_lock() { return lock_.try_lock(); }

  // The stored state; the default state (HTTPS off, no configuration) when the file does not
  // exist. "STORAGE_CORRUPT" 503 for bytes that are not a `TlsState`, the storage errors when
  // it cannot be read.
  base::Result<std::shared_ptr<const TlsState>> current() const;

  const std::filesystem::path& data_directory() const { return data_directory_; }

  // For the follower: reads the file into the snapshot, and says whether it follows every
  // write (then `current` trusts the snapshot).
  void reload() const;
  void set_followed(bool followed) { followed_.store(followed, std::memory_order_release); }
  bool followed() const { return followed_.load(std::memory_order_acquire); }

 private:
  friend base::Result<TlsState> change_tls_state_now(TlsRecord&, const TlsStateChange&);

  // What tells one version of the file from another; none while the file does not exist.
  struct FileKey {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const FileKey&, const FileKey&) = default;
  };
  // Outer none: the file could not be looked at (the read reports why).
  using Key = std::optional<std::optional<FileKey>>;
  struct Loaded {
    base::Result<std::shared_ptr<const TlsState>> state;
    Key key;  // of the file `state` was read from
  };

  Key file_key() const;
  base::Result<std::shared_ptr<const TlsState>> read_into_snapshot(const Key& key) const;

  const std::filesystem::path data_directory_;
  const std::filesystem::path file_;
  base::AsyncMutex lock_;
  // Orders the reads and writes of the file with the swaps of the snapshot.
  mutable std::mutex file_order_;
  mutable std::atomic<std::shared_ptr<const Loaded>> loaded_;
  std::atomic<bool> followed_{false};
};

}  // namespace korvel::server::tls
