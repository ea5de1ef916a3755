/*
 * Keeps the TLS state file in memory as an immutable snapshot that is swapped whole. While
 * followed_ is set, current() serves the snapshot without looking at the file; otherwise it
 * compares the file's stat key on each call. Rereads and changes take turns under file_order_,
 * while a reader that finds a good snapshot does not need that lock.
 */
#include "korvel/server/tls/tls_record.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "korvel/base/blocking.hpp"
#include "korvel/server/tls/record_files.hpp"

namespace korvel::server::tls {
namespace {

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

TlsRecord::TlsRecord(std::filesystem::path data_directory)
    : data_directory_(std::move(data_directory)), file_(data_directory_ / tls_state_file) {}

// There are two kinds of none: a missing file gives a key holding none, which can match later,
// while any other stat failure gives no key at all, so current() reads the file.
TlsRecord::Key TlsRecord::file_key() const {
  struct stat info {};
  if (::stat(file_.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<FileKey>();
    return std::nullopt;
  }
  return std::optional<FileKey>(FileKey{info.st_dev, info.st_ino, info.st_size,
                                        nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)});
}

base::Result<std::shared_ptr<const TlsState>> TlsRecord::read_into_snapshot(const Key& key) const {
  const std::lock_guard order(file_order_);
  // A file replaced between the look and the read is read anew next time: its key differs
  // from the one kept here.
  base::Result<std::optional<TlsState>> stored = read_tls_state(data_directory_);
  base::Result<std::shared_ptr<const TlsState>> state =
      stored ? base::Result<std::shared_ptr<const TlsState>>(
                   std::make_shared<const TlsState>(*stored ? std::move(**stored) : TlsState{}))
             : std::unexpected(stored.error());
  // A read error is stored too, but current() accepts only a snapshot with a state, so it tries
  // the file again.
  loaded_.store(std::make_shared<const Loaded>(Loaded{state, key}));
  return state;
}

base::Result<std::shared_ptr<const TlsState>> TlsRecord::current() const {
  if (followed_.load(std::memory_order_acquire)) {
    const auto loaded = loaded_.load();
    if (loaded && loaded->state) return loaded->state;
    return read_into_snapshot(std::nullopt);
  }
  const Key key = file_key();
  if (key) {
    const auto loaded = loaded_.load();
    if (loaded && loaded->state && loaded->key == key) return loaded->state;
  }
  return read_into_snapshot(key);
}

void TlsRecord::reload() const {
  (void)read_into_snapshot(file_key());
}

// Starts from the file and not from the snapshot, so edits the snapshot has not caught up with are
// kept. If `change` fails nothing is written, and if the write fails the snapshot stays as it was.
base::Result<TlsState> change_tls_state_now(TlsRecord& record, const TlsStateChange& change) {
  const std::lock_guard order(record.file_order_);
  std::optional<TlsState> stored = KORVEL_TRY(read_tls_state(record.data_directory_));
  TlsState copy = stored ? std::move(*stored) : TlsState{};
  KORVEL_TRY(change(copy));
  KORVEL_TRY(write_tls_state(record.data_directory_, copy));
  // Swapped in before returning, so the next current() sees the change without waiting for a
  // reload.
  record.loaded_.store(std::make_shared<const TlsRecord::Loaded>(
      TlsRecord::Loaded{std::make_shared<const TlsState>(copy), record.file_key()}));
  return copy;
}

boost::asio::awaitable<base::Result<TlsState>> change_tls_state(TlsRecord& record,
                                                                TlsStateChange change) {
  co_return co_await base::run_blocking(base::blocking_pool(),
                                        [&] { return change_tls_state_now(record, change); });
}

boost::asio::awaitable<base::Result<TlsState>> replace_tls_state(TlsRecord& record,
                                                                 TlsState state) {
  // Refers to `state` in this coroutine's frame, which lives until the awaited change is done.
  const TlsStateChange replace = [&state](TlsState& copy) -> base::Result<void> {
    copy = state;
    return {};
  };
  co_return co_await change_tls_state(record, replace);
}

}  // namespace korvel::server::tls
