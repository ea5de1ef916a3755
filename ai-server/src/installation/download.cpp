#include "korvel/server/installation/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/field.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/base/saturating.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/platform/fd_io.hpp"
#include "korvel/platform/io_error.hpp"
#include "korvel/server/storage/record_files.hpp"

namespace korvel::server::installation {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using base::UniqueFd;
using platform::IoError;

// Never blocks on a FIFO and never takes a terminal; a regular file ignores both flags.
constexpr int open_flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

base::Error invalid_path() {
  return {"INVALID_PATH", 400};
}

base::Error download_failed() {
  return {"DOWNLOAD_FAILED", 503};
}

base::Error invalid_range(DownloadVariant variant) {
  return {"INVALID_DOWNLOAD_RANGE",
          static_cast<std::uint16_t>(variant == DownloadVariant::package ? 503 : 400)};
}

base::Error too_many_bytes(DownloadVariant variant) {
  return variant == DownloadVariant::package ? base::Error{"DOWNLOAD_TOO_LARGE", 400}
                                             : base::Error{"INTEGRITY_FAILED", 400};
}

base::Error storage_failure(IoError error) {
  return storage::storage_error(error);
}

base::Error last_storage_failure() {
  return storage::storage_error(IoError::last());
}

// The partial file as found: open for writing when it exists, with the bytes it holds.
struct PartialFile {
  UniqueFd folder;
  std::string name;
  UniqueFd file;
  std::uint64_t offset = 0;
};

// Why an entry that could not be used as a partial file is refused: a link in both variants,
// anything else that is not a regular file for an artifact. For a package, such an entry
// cannot be opened for writing either: that is its storage error.
base::Error refusal(const PartialFile& partial, DownloadVariant variant, IoError failure) {
  struct stat entry {};
  if (::fstatat(partial.folder.get(), partial.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(entry.st_mode)) return invalid_path();
    if (!S_ISREG(entry.st_mode) && variant == DownloadVariant::artifact) return invalid_path();
  }
  return storage_failure(failure);
}

// What is already held of the file, measured on the descriptor that the body then continues,
// so no link or other entry put in its place between the two is followed. A part longer than
// the file cannot be its start: it is removed.
base::Result<PartialFile> inspect(const std::filesystem::path& part_path, std::uint64_t expected,
                                  DownloadVariant variant) {
  PartialFile partial;
  partial.name = part_path.filename().string();
  if (partial.name.empty() || partial.name == "." || partial.name == "..")
    return std::unexpected(storage_failure(
        IoError::fixed(platform::IoErrorKind::invalid_input, platform::kInvalidStoragePath)));
  const std::filesystem::path parent =
      part_path.has_parent_path() ? part_path.parent_path() : std::filesystem::path(".");
  const int folder = platform::retry_interrupted(
      [&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (folder < 0) return std::unexpected(last_storage_failure());
  partial.folder.reset(folder);

  const int file = platform::retry_interrupted(
      [&] { return ::openat(folder, partial.name.c_str(), open_flags); });
  if (file < 0) {
    if (errno == ENOENT) return partial;
    return std::unexpected(refusal(partial, variant, IoError::last()));
  }
  partial.file.reset(file);
  struct stat opened {};
  if (::fstat(partial.file.get(), &opened) != 0) return std::unexpected(last_storage_failure());
  if (!S_ISREG(opened.st_mode)) {
    return std::unexpected(variant == DownloadVariant::artifact
                               ? invalid_path()
                               : storage_failure(IoError::fixed(platform::IoErrorKind::other,
                                                                platform::kInvalidStoragePath)));
  }
  partial.offset = static_cast<std::uint64_t>(opened.st_size);
  if (partial.offset > expected) {
    // Removed by its name in the folder: unlinkat never follows a link, so at worst another
    // entry of that name goes, never a file elsewhere.
    partial.file.reset();
    if (::unlinkat(partial.folder.get(), partial.name.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(last_storage_failure());
    partial.offset = 0;
  }
  return partial;
}

// The body lands right after the bytes the answer continues: appended to what is held, or
// written from the start when nothing is kept of it (a 200 answer, or no part yet).
base::Result<void> open_for_body(PartialFile& partial) {
  if (!partial.file) {
    const int file = platform::retry_interrupted([&] {
      return ::openat(partial.folder.get(), partial.name.c_str(), open_flags | O_CREAT | O_TRUNC,
                      0666);
    });
    if (file < 0) return std::unexpected(last_storage_failure());
    partial.file.reset(file);
    struct stat opened {};
    if (::fstat(partial.file.get(), &opened) != 0) return std::unexpected(last_storage_failure());
    if (!S_ISREG(opened.st_mode))
      return std::unexpected(storage_failure(
          IoError::fixed(platform::IoErrorKind::other, platform::kInvalidStoragePath)));
    return {};
  }
  if (partial.offset > 0) {
    const int flags = ::fcntl(partial.file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(partial.file.get(), F_SETFL, flags | O_APPEND) != 0)
      return std::unexpected(last_storage_failure());
    return {};
  }
  if (platform::retry_interrupted([&] { return ::ftruncate(partial.file.get(), 0); }) != 0)
    return std::unexpected(last_storage_failure());
  return {};
}

// The answer header "content-range" as the check reads it: empty when missing or holding a
// byte other than printable ASCII (the space included) or a tab.
std::string_view content_range(const bhttp::fields& headers) {
  const auto found = headers.find(bhttp::field::content_range);
  if (found == headers.end()) return {};
  const std::string_view value = found->value();
  for (const unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  return value;
}

// Whether the answer's bytes can follow what is held. A 206 must name exactly the range that
// was asked, or its bytes would land at the wrong place in the file; a 200 answer carries the
// whole file, whatever was asked, so the file starts over.
base::Result<void> judge_answer(const base::http::ClientStream& answer, PartialFile& partial,
                                std::uint64_t expected, DownloadVariant variant) {
  const unsigned status = answer.status();
  if (status == 200) {
    partial.offset = 0;
    return {};
  }
  if (partial.offset > 0) {
    const std::string wanted = "bytes " + std::to_string(partial.offset) + "-" +
                               std::to_string(expected - 1) + "/" + std::to_string(expected);
    if (status != 206 || content_range(answer.headers()) != wanted)
      return std::unexpected(invalid_range(variant));
  }
  if (status < 200 || status > 299) return std::unexpected(download_failed());
  return {};
}

// When the current wait for a chunk began; none between waits. Shared by the body's loop
// and its watchdog, which may run on different threads of the caller's context.
class WaitStart {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  void begin(time_point now) { started_.store(now.time_since_epoch().count()); }
  void end() { started_.store(none); }
  std::optional<time_point> get() const {
    const auto started = started_.load();
    if (started == none) return std::nullopt;
    return time_point(time_point::duration(started));
  }

 private:
  static constexpr time_point::rep none = std::numeric_limits<time_point::rep>::min();
  std::atomic<time_point::rep> started_{none};
};

// Ends once a wait has lasted the idle limit. One timer for the whole body instead of one
// per chunk: it wakes at the current wait's deadline, or after the idle limit while no wait
// runs, and looks again.
asio::awaitable<void> idle_watchdog(const DownloadHandles& handles, const WaitStart& wait) {
  const auto idle = handles.durations.idle_limit;
  for (;;) {
    const auto started = wait.get();
    const auto now = handles.clock.monotonic_now();
    if (started && now - *started >= idle) co_return;
    co_await handles.clock.sleep_until(started ? *started + idle : now + idle);
  }
}

// The next piece of the body.
asio::awaitable<base::Result<std::optional<std::string>>> next_chunk(
    base::http::ClientStream& answer, const DownloadHandles& handles, WaitStart& wait) {
  wait.begin(handles.clock.monotonic_now());
  auto got = co_await answer.next();
  wait.end();
  if (!got) co_return std::unexpected(download_failed());
  co_return std::move(*got);
}

// On the caller's thread: one piece (at most 64 KiB) into the page cache costs less than
// the two thread switches of a trip to the blocking pool, which cut the throughput to a
// quarter; the flush at the end, the part that waits for the disk, goes to the pool.
base::Result<void> write_chunk(const PartialFile& partial, const std::string& chunk) {
  auto written = platform::write_all(partial.file.get(), chunk);
  if (!written) return std::unexpected(storage_failure(written.error()));
  return {};
}

// Starts the disk's writing of what the body brought, a window at a time, while the rest
// arrives: the flush at the end then waits for the last window, not for the whole file, and
// the disk works while the network does. One start at a time runs, on the blocking pool (it
// may wait for the device's queue); what comes meanwhile joins the next window.
class Writeback {
 public:
  Writeback(int fd, std::uint64_t from) : fd_(fd), begun_(from) {}

  void wrote(std::uint64_t end) {
    if (end < begun_ + window || running_->exchange(true)) return;
    // Its own descriptor: the download may end and close its own before this runs.
    UniqueFd copy(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    if (!copy) {
      *running_ = false;
      return;
    }
    asio::post(base::blocking_pool(),
               [fd = std::move(copy), from = begun_, to = end, running = running_] {
                 // Only a start: the flush at the end reports what failed.
                 (void)::sync_file_range(fd.get(), static_cast<off64_t>(from),
                                         static_cast<off64_t>(to - from), SYNC_FILE_RANGE_WRITE);
                 *running = false;
               });
    begun_ = end;
  }

 private:
  static constexpr std::uint64_t window = 8 << 20;
  int fd_;
  std::uint64_t begun_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};

base::Error stopping() {
  return {"SERVER_STOPPING", 503};
}

base::Result<void> check_shutdown(const DownloadHandles& handles) {
  if (handles.shutdown.is_cancelled()) return std::unexpected(stopping());
  return {};
}

// Every chunk is counted, reported and written before the next one is awaited.
asio::awaitable<base::Result<void>> receive_chunks(const DownloadHandles& handles,
                                                   const DownloadRequest& request,
                                                   base::http::ClientStream& answer,
                                                   PartialFile& partial, WaitStart& wait) {
  Writeback writeback(partial.file.get(), partial.offset);
  for (;;) {
    KORVEL_CO_TRY_AWAIT(const std::optional<std::string> chunk,
                        co_await next_chunk(answer, handles, wait));
    if (!chunk) co_return base::Result<void>{};
    if (chunk->size() > request.expected - partial.offset)
      co_return std::unexpected(too_many_bytes(request.variant));
    partial.offset += chunk->size();
    KORVEL_CO_TRY(handles.operation.progress("downloading",
                                             base::saturating_add(request.base, partial.offset)));
    if (request.variant == DownloadVariant::package) {
      KORVEL_CO_TRY(write_chunk(partial, *chunk));
      KORVEL_CO_TRY(check_shutdown(handles));
    } else {
      KORVEL_CO_TRY(check_shutdown(handles));
      KORVEL_CO_TRY(write_chunk(partial, *chunk));
    }
    writeback.wrote(partial.offset);
  }
}

// The body, ended with "DOWNLOAD_TIMEOUT" once one wait for a chunk lasts the idle limit: a
// service gone quiet is given up on, while a large file that keeps arriving may take long. A
// stop ends a wait at once, not at the chunk that may never come: every chunk received
// before it is written.
asio::awaitable<base::Result<void>> receive_body(const DownloadHandles& handles,
                                                 const DownloadRequest& request,
                                                 base::http::ClientStream& answer,
                                                 PartialFile& partial) {
  using namespace asio::experimental::awaitable_operators;
  WaitStart wait;
  auto raced = co_await (receive_chunks(handles, request, answer, partial, wait) ||
                         idle_watchdog(handles, wait) || handles.shutdown.wait());
  if (raced.index() == 1) co_return base::fail("DOWNLOAD_TIMEOUT", 503);
  if (raced.index() == 2) co_return std::unexpected(stopping());
  co_return std::move(std::get<0>(raced));
}

// The answer's head, unless the server stops first.
asio::awaitable<base::Result<base::http::ClientStream>> request_answer(
    const DownloadHandles& handles, base::http::ClientRequest get) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (handles.client.stream(std::move(get)) || handles.shutdown.wait());
  if (raced.index() == 1) co_return std::unexpected(stopping());
  auto& answer = std::get<0>(raced);
  if (!answer) co_return std::unexpected(download_failed());
  co_return std::move(*answer);
}

}  // namespace

asio::awaitable<base::Result<std::uint64_t>> download_component_file(const DownloadHandles& handles,
                                                                     DownloadRequest request) {
  auto& pool = base::blocking_pool();
  // Named (korvel/base/error.hpp), as the other steps' lambdas.
  auto look = [&] { return inspect(request.part_path, request.expected, request.variant); };
  KORVEL_CO_TRY_AWAIT(PartialFile partial, co_await base::run_blocking(pool, std::move(look)));
  if (partial.offset == request.expected) co_return partial.offset;

  base::http::ClientRequest get;
  get.url = request.url.href();
  get.timeout = handles.durations.request_limit;
  // The service's host: a connection kept from the catalog's requests serves here too.
  get.reuse_connection = true;
  if (partial.offset > 0)
    get.headers.set(bhttp::field::range, "bytes=" + std::to_string(partial.offset) + "-");
  if (handles.shutdown.is_cancelled()) co_return std::unexpected(stopping());
  KORVEL_CO_TRY_AWAIT(base::http::ClientStream answer,
                      co_await request_answer(handles, std::move(get)));
  KORVEL_CO_TRY(judge_answer(answer, partial, request.expected, request.variant));

  auto open = [&] { return open_for_body(partial); };
  KORVEL_CO_CHECK(co_await base::run_blocking(pool, std::move(open)));
  KORVEL_CO_CHECK(co_await receive_body(handles, request, answer, partial));

  // Once, at the body's end; a failure before leaves what was written unflushed.
  auto flush = [&]() -> base::Result<void> {
    if (platform::retry_interrupted([&] { return ::fsync(partial.file.get()); }) != 0)
      return std::unexpected(last_storage_failure());
    return {};
  };
  KORVEL_CO_CHECK(co_await base::run_blocking(pool, std::move(flush)));
  co_return partial.offset;
}

}  // namespace korvel::server::installation
