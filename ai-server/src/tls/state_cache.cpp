#include "korvel/server/tls/state_cache.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "korvel/server/tls/record_files.hpp"

namespace korvel::server::tls {

namespace {

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

TlsStateCache::TlsStateCache(std::filesystem::path data_directory)
    : data_directory_(std::move(data_directory)), file_(data_directory_ / tls_state_file) {}

// Outer none: the file could not be looked at (the read reports why); inner none: no file.
std::optional<std::optional<TlsStateCache::FileKey>> TlsStateCache::file_key() const {
  struct stat info {};
  if (::stat(file_.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<FileKey>();
    return std::nullopt;
  }
  return std::optional<FileKey>(FileKey{info.st_dev, info.st_ino, info.st_size,
                                        nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)});
}

base::Result<std::shared_ptr<const TlsState>> TlsStateCache::current() const {
  const auto key = file_key();
  if (key) {
    const std::lock_guard hold(mutex_);
    if (cached_ && key_ == key) return cached_;
  }
  // A file replaced between the look and the read is read anew next time: its key differs
  // from the one kept here.
  std::optional<TlsState> stored = KORVEL_TRY(read_tls_state(data_directory_));
  auto state = std::make_shared<const TlsState>(stored ? std::move(*stored) : TlsState{});
  if (key) {
    const std::lock_guard hold(mutex_);
    key_ = key;
    cached_ = state;
  }
  return state;
}

}  // namespace korvel::server::tls
