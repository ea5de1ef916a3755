// The stored HTTPS state as the request path sees it: `tls/state.json` read once and shared
// until the file changes. Every request needs the state (host check, HTTPS redirect, forwarded
// requests, HSTS); reading and parsing the file for each would put file work on the network
// threads. A change is noticed by the file's identity, size and times (one `stat`), so a
// write by this server or by anyone else is in force from the next request on.
//
// Owned by the application state; `current` may be called from any thread at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "korvel/base/error.hpp"
#include "korvel/server/tls/state.hpp"

namespace korvel::server::tls {

class TlsStateCache {
 public:
  explicit TlsStateCache(std::filesystem::path data_directory);

  // The stored state; the default state (HTTPS off, no configuration) when the file does not
  // exist. "STORAGE_CORRUPT" 503 for bytes that are not a `TlsState`, the storage errors when
  // it cannot be read; a failure is not kept, the next call reads again.
  base::Result<std::shared_ptr<const TlsState>> current() const;

 private:
  // What tells one version of the file from another; none while the file does not exist.
  struct FileKey {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const FileKey&, const FileKey&) = default;
  };
  std::optional<std::optional<FileKey>> file_key() const;

  std::filesystem::path data_directory_;
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  mutable std::optional<std::optional<FileKey>> key_;  // of `cached_`; none before a read
  mutable std::shared_ptr<const TlsState> cached_;
};

}  // namespace korvel::server::tls
