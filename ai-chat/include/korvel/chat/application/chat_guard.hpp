// The chat program's side of a managed installation's update: three advisory whole-file
// locks (flock) beside `bundle.json`, shared with the updater. The program holds a shared lock
// on "chat-running.lock" for its whole life, takes "chat-entry.lock" shared only for a moment
// (at start and at each probe: the updater's exclusive hold of it is the request to close),
// and holds "chat-refused.lock" shared while its user refuses a waiting update. The files are
// opened read-only, never created, written or removed; every lock request is non-blocking and
// every lock ends with the process, however it ends.
//
// One `ChatGuard` per process, made by set-up and shared (std::shared_ptr) by the `Backend`
// and the update-watch thread; never closed before the process ends.
//
// Threads: `probe_update_lock`, `refuse_update` and the watch may run at once from different
// threads on the same guard: their trial locks are shared and never conflict with each
// other, and the refusal flag changes only by atomic exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "korvel/base/unique_fd.hpp"
#include "korvel/platform/io_error.hpp"

namespace korvel::chat::application {

struct Backend;

inline constexpr std::string_view kBundleFileName = "bundle.json";
inline constexpr std::string_view kChatEntryLockName = "chat-entry.lock";
inline constexpr std::string_view kChatRunningLockName = "chat-running.lock";
inline constexpr std::string_view kChatRefusedLockName = "chat-refused.lock";

struct ChatGuard {
  base::UniqueFd entry;    // not locked between operations
  base::UniqueFd running;  // shared lock held for the life of the process
  base::UniqueFd refused;  // shared lock held exactly while `refused_held`
  std::atomic<bool> refused_held{false};
};

// None when the folder holds neither "bundle.json" nor "chat-entry.lock" (not a managed
// installation). Otherwise the guard with "chat-running.lock" held shared; an error when a
// lock file is missing or the updater holds the gate (EWOULDBLOCK): the program must not start.
platform::IoResult<std::shared_ptr<ChatGuard>> open_chat_guard(
    const std::filesystem::path& installation_folder);

// True while an update waits (the updater holds "chat-entry.lock" exclusively). Seeing the
// gate free ends a refusal.
platform::IoResult<bool> probe_update_lock(ChatGuard& guard);

// Holds the refusal while an update waits (once, however often asked); nothing otherwise.
platform::IoResult<void> refuse_update(ChatGuard& guard);

// The update watch's memory between polls: "chat:update-requested" was delivered for the
// current waiting period.
struct UpdateWatch {
  bool notified = false;
};

// One poll of the watch: a failed probe counts as busy. Busy and not yet told (and the
// front-end ready): "chat:update-requested" {} and the window brought forward; free after
// telling: "chat:update-finished" {}.
void poll_update_lock(Backend& backend, ChatGuard& guard, UpdateWatch& watch);

inline constexpr std::chrono::milliseconds kUpdateWatchInterval{500};

// Starts the detached update-watch thread on the backend's guard (a managed installation
// only): one poll every 500 ms for the rest of the process. It keeps the guard, not the
// backend, and stops once the backend is gone (only tests let that happen).
void start_update_watch(const std::shared_ptr<Backend>& backend);

}  // namespace korvel::chat::application
