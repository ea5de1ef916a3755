// The updater's side of the lock protocol with the chat program. The two never talk; they
// meet on three advisory whole-file locks (flock) in the installation folder:
//   chat-entry.lock    a chat program takes it shared for a moment at start and at each check
//                      for an update request; the updater's exclusive hold keeps new ones
//                      from starting and is the request to close;
//   chat-running.lock  held shared by every chat program for its whole life; the updater
//                      takes it exclusive once all have closed;
//   chat-refused.lock  held shared while a user refuses the update; the updater only probes it.
// `coordinate_chat` takes the locks and waits until no chat program runs; the held
// `ChatLocks` keep chat programs away until they are dropped. The guard modes hold them for
// as long as an installer process (a package script's) lives.
//
// Every lock call is non-blocking; the waits poll. The coordination and the guard block
// their thread (their waits sleep on the given clock). Any thread; one coordinator at a time
// per installation folder is all the locks allow. Failures are the updater's code texts named
// at each function.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "korvel/base/clock.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/unique_fd.hpp"

namespace korvel::updater {

inline constexpr std::string_view kChatEntryLock = "chat-entry.lock";
inline constexpr std::string_view kChatRunningLock = "chat-running.lock";
inline constexpr std::string_view kChatRefusedLock = "chat-refused.lock";
inline constexpr std::string_view kChatProgramName = "korvel-ai-chat";
// The one folder the guard modes accept, after resolving links.
inline constexpr std::string_view kInstallationFolder = "/usr/lib/korvel-ai-server";

// The held locks: entry and running exclusive, refused open and unlocked. Read-only,
// close-on-exec descriptors, so dpkg and systemctl never inherit a lock. Dropping the value
// (or close_chat_locks) releases everything.
struct ChatLocks {
  base::UniqueFd entry;
  base::UniqueFd running;
  base::UniqueFd refused;
};

void close_chat_locks(ChatLocks& locks);

// The waits' figures; tests shorten them and move a manual clock.
struct ChatWaitTimes {
  // One deadline for the close wait and the process check together.
  std::chrono::steady_clock::duration close_wait = std::chrono::seconds(120);
  std::chrono::steady_clock::duration poll = std::chrono::milliseconds(250);
  // Tries of the entry lock, `entry_retry` apart: a running chat program holds it shared for
  // a moment every 500 ms, so one try alone would fail updates by chance.
  int entry_tries = 20;
  std::chrono::steady_clock::duration entry_retry = std::chrono::milliseconds(5);
  // The system clock when none.
  const base::Clock* clock = nullptr;
};

// Creates the three lock files when missing (0644), refuses linked ones, takes the entry lock
// and waits until every chat program has closed and no process of folder/korvel-ai-chat runs.
// UPDATE_INSTALLATION_UNSAFE (folder or lock file unsafe), UPDATE_CHAT_COORDINATION_UNAVAILABLE
// (a file cannot be made, a lock call fails), UPDATE_CHAT_COORDINATION_BUSY (the entry lock is
// held), UPDATE_CHAT_REFUSED, UPDATE_CHAT_CLOSE_TIMEOUT, UPDATE_CHAT_STILL_RUNNING,
// UPDATE_CHAT_IDENTITY_UNAVAILABLE. Nothing stays locked on failure.
base::Result<ChatLocks> coordinate_chat(const std::filesystem::path& installation,
                                        const ChatWaitTimes& times = {});

// Opens the three files read-only and takes the entry lock (one try):
// UPDATE_CHAT_COORDINATION_BUSY when it is held or a file cannot be opened.
base::Result<ChatLocks> open_chat_locks(const std::filesystem::path& installation);

enum class ChatPoll { acquired, not_yet };

// One pass of the close wait: UPDATE_CHAT_REFUSED while the refusal lock is held; else
// `acquired` once the running lock is taken exclusive, `not_yet` while a chat program holds
// it. UPDATE_CHAT_COORDINATION_UNAVAILABLE when a lock call fails otherwise.
base::Result<ChatPoll> poll_chat_locks(const ChatLocks& locks);

// The processes whose command name is the executable's file name (ASCII case ignored) and
// whose executable is that file. UPDATE_CHAT_IDENTITY_UNAVAILABLE when the path does not
// resolve, or a process of that name cannot be identified.
base::Result<std::vector<std::uint32_t>> find_chat_processes(
    const std::filesystem::path& chat_executable);

// The process's start time in whole seconds since the epoch (boot time plus its start after
// boot), the same in every process that asks; none when the process is not found or has
// ended (a zombie has).
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// `--prepare-chat-update`: as root, for a live installer, starts this program's guard child
// for the canonical installation folder and returns once it said "ready", leaving it running.
// UPDATE_ADMIN_REQUIRED, UPDATE_INSTALLER_UNKNOWN, UPDATE_INSTALLATION_UNSAFE (another
// folder), UPDATE_WORKER_FAILED, UPDATE_CHAT_NOT_READY.
base::Result<void> spawn_chat_guard(const std::filesystem::path& installation,
                                    std::uint32_t installer_pid);

// `--chat-guard-child`: as root, for the installer with exactly that start time, coordinates,
// prints "ready" and holds the locks until the installer has gone. UPDATE_ADMIN_REQUIRED,
// UPDATE_INSTALLER_UNKNOWN, coordinate_chat's codes, UPDATE_WORKER_FAILED.
base::Result<void> run_chat_guard_child(const std::filesystem::path& installation,
                                        std::uint32_t installer_pid,
                                        std::uint64_t installer_start_time,
                                        const ChatWaitTimes& times = {});

}  // namespace korvel::updater
