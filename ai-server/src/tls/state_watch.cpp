#include "korvel/server/tls/state_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/base/unique_fd.hpp"
#include "korvel/server/tls/record_files.hpp"

namespace korvel::server::tls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The state file's folder appearing or going in the data directory.
constexpr std::uint32_t data_events = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
// A whole new text (a writer closing the file, a rename onto it), its removal, its mode; and
// the folder itself going.
constexpr std::uint32_t folder_events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// What a batch of events said: the state file may have changed; the folder came or went.
struct Seen {
  bool file = false;
  bool folder = false;
  bool ended = false;  // the events can no longer be read
};

// Reads every pending event (the descriptor does not block).
Seen read_events(int fd, int data_watch, int folder_watch, std::string_view folder_name,
                 std::string_view file_name) {
  Seen seen;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) return seen;
    if (count <= 0) {
      seen.ended = true;
      return seen;
    }
    for (ssize_t at = 0; at < count;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      const std::string_view name =
          event.len > 0 ? std::string_view(buffer + at + sizeof event) : std::string_view();
      at += static_cast<ssize_t>(sizeof event + event.len);
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        seen.file = seen.folder = true;
      } else if (event.wd == data_watch) {
        if (name == folder_name) seen.file = seen.folder = true;
      } else if (event.wd == folder_watch) {
        if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
          seen.file = seen.folder = true;
        } else if (name == file_name) {
          seen.file = true;
        }
      }
    }
  }
}

// Ends following on every way out of the task.
struct Following {
  TlsRecord& record;
  ~Following() { record.set_followed(false); }
};

}  // namespace

asio::awaitable<void> follow_tls_state(TlsRecord& record) {
  const fs::path relative(tls_state_file);
  const std::string folder_name = relative.parent_path().native();
  const std::string file_name = relative.filename().native();
  const fs::path folder = record.data_directory() / folder_name;

  base::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) co_return;
  const int data_watch =
      ::inotify_add_watch(fd.get(), record.data_directory().c_str(), data_events | IN_ONLYDIR);
  if (data_watch < 0) co_return;
  // None while the folder does not exist; its creation is seen in the data directory.
  int folder_watch = ::inotify_add_watch(fd.get(), folder.c_str(), folder_events | IN_ONLYDIR);

  const auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor events(executor, fd.release());
  Following following{record};
  // Watched before this read: a write after it is seen.
  co_await base::run_blocking(base::blocking_pool(), [&] { record.reload(); });
  record.set_followed(true);

  for (;;) {
    co_await events.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    const Seen seen =
        read_events(events.native_handle(), data_watch, folder_watch, folder_name, file_name);
    if (seen.ended) co_return;
    if (seen.folder) {
      if (folder_watch >= 0) ::inotify_rm_watch(events.native_handle(), folder_watch);
      folder_watch =
          ::inotify_add_watch(events.native_handle(), folder.c_str(), folder_events | IN_ONLYDIR);
    }
    if (seen.file) co_await base::run_blocking(base::blocking_pool(), [&] { record.reload(); });
  }
}

}  // namespace korvel::server::tls
