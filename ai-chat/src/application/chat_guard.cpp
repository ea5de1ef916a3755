#include "korvel/chat/application/chat_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "korvel/chat/application/backend.hpp"

namespace korvel::chat::application {

namespace {

using platform::IoError;
using platform::IoResult;

bool present(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

IoResult<base::UniqueFd> open_lock_file(const std::filesystem::path& folder,
                                        std::string_view name) {
  // Read-only and never created: the updater and the package own these files.
  const int fd = ::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(IoError::last());
  return base::UniqueFd(fd);
}

IoResult<void> lock(const base::UniqueFd& file, int operation) {
  int result;
  do
    result = ::flock(file.get(), operation | LOCK_NB);
  while (result != 0 && errno == EINTR);
  if (result != 0) return std::unexpected(IoError::last());
  return {};
}

bool would_block(const IoError& error) {
  return error.kind == platform::IoErrorKind::os &&
         (error.number == EWOULDBLOCK || error.number == EAGAIN);
}

constexpr std::string_view kRequested = "chat:update-requested";
constexpr std::string_view kFinished = "chat:update-finished";

void emit(Backend& backend, std::string_view name) {
  base::json::JsonValue event = base::json::JsonValue::object();
  event["event"] = std::string(name);
  event["payload"] = base::json::JsonValue::object();
  backend.frontend->emit_chat_event(event);
}

}  // namespace

IoResult<std::shared_ptr<ChatGuard>> open_chat_guard(const std::filesystem::path& folder) {
  if (!present(folder / kBundleFileName) && !present(folder / kChatEntryLockName))
    return std::shared_ptr<ChatGuard>();
  auto guard = std::make_shared<ChatGuard>();
  guard->entry = KORVEL_TRY(open_lock_file(folder, kChatEntryLockName));
  // Held only until the running lock is taken: no program starts while the updater holds
  // the gate, and one that started is seen through "chat-running.lock" alone.
  KORVEL_TRY(lock(guard->entry, LOCK_SH));
  guard->running = KORVEL_TRY(open_lock_file(folder, kChatRunningLockName));
  KORVEL_TRY(lock(guard->running, LOCK_SH));
  guard->refused = KORVEL_TRY(open_lock_file(folder, kChatRefusedLockName));
  KORVEL_TRY(lock(guard->entry, LOCK_UN));
  return guard;
}

IoResult<bool> probe_update_lock(ChatGuard& guard) {
  if (auto taken = lock(guard.entry, LOCK_SH); !taken) {
    if (would_block(taken.error())) return true;
    return std::unexpected(taken.error());
  }
  KORVEL_TRY(lock(guard.entry, LOCK_UN));
  // The gate is free: a refusal of the update that waited ends by itself.
  if (guard.refused_held.exchange(false)) KORVEL_TRY(lock(guard.refused, LOCK_UN));
  return false;
}

IoResult<void> refuse_update(ChatGuard& guard) {
  if (!KORVEL_TRY(probe_update_lock(guard))) return {};
  if (guard.refused_held) return {};
  KORVEL_TRY(lock(guard.refused, LOCK_SH));
  // Two refusals at once take the same shared lock twice on one open file, which is one lock.
  guard.refused_held.exchange(true);
  return {};
}

void poll_update_lock(Backend& backend, ChatGuard& guard, UpdateWatch& watch) {
  const auto probed = probe_update_lock(guard);
  const bool busy = !probed || *probed;
  if (busy && !watch.notified) {
    // The notice waits until the page can show it.
    if (!backend.frontend_ready) return;
    emit(backend, kRequested);
    backend.frontend->present_main_window();
    watch.notified = true;
  } else if (!busy && watch.notified) {
    emit(backend, kFinished);
    watch.notified = false;
  }
}

void start_update_watch(const std::shared_ptr<Backend>& backend) {
  auto poll_forever = [guard = backend->chat_guard, weak = std::weak_ptr<Backend>(backend)] {
    UpdateWatch watch;
    for (;;) {
      // sleep_for resumes after a signal for the time left.
      std::this_thread::sleep_for(kUpdateWatchInterval);
      const auto current = weak.lock();
      if (!current) return;
      poll_update_lock(*current, *guard, watch);
    }
  };
  try {
    std::thread(std::move(poll_forever)).detach();
  } catch (const std::system_error&) {
    // A managed installation whose update could never be noticed must not run on.
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace korvel::chat::application
