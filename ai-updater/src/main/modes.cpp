/*
 * Selects and runs one mode of the program by way of a table. `dispatch` validates the arguments,
 * finds the row whose word and argument count both match, checks for root where the row asks for
 * it, parses the numeric operands and creates an `io_context` for the modes that need one. The
 * bodies receive all this in a `ModeInput` and index the operands without a check, because the
 * row's count has already fixed their number. `run_updater` turns the outcome into the exit
 * status.
 */
#include "modes.hpp"

#include "main/version.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ipc/broker.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/updater/system_commands.hpp"
#include "service/chat_coordination.hpp"
#include "service/installed_update_steps.hpp"
#include "service/journal.hpp"
#include "service/previous_version.hpp"
#include "service/program_files_backup.hpp"
#include "service/rollback.hpp"
#include "service/server_health.hpp"
#include "service/update_worker.hpp"

namespace korvel::updater {
namespace {

// What a mode's body receives: the operands after the word, the numbers some of them hold,
// and the task runtime for the modes that run on one.
struct ModeInput {
  // Views of the caller's texts, not copies: those must stay valid until the body returns.
  std::span<const std::string_view> operands;
  // Set by `dispatch` for the two chat guard modes and 0 in the others.
  std::uint32_t installer_pid = 0;
  // Set for `--chat-guard-child` only.
  std::uint64_t installer_start_time = 0;
  // Null unless the row's `runtime` flag is true, so a body that dereferences it needs that flag
  // in the table.
  boost::asio::io_context* runtime = nullptr;
};

using Body = base::Result<void> (*)(const ModeInput&);

struct Mode {
  std::string_view word;
  std::size_t count;  // arguments, the word included
  // Whether `dispatch` itself checks for root. False does not mean that the mode works without it:
  // `spawn_chat_guard` makes its own check.
  bool root_here;
  bool runtime;
  Body body;
};

base::Result<void> print_version(const ModeInput&) {
  // Written by length, because a `string_view` need not end in a zero byte.
  std::fwrite(program_version().data(), 1, program_version().size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return {};
}

base::Result<void> service(const ModeInput& input) {
  return run_broker(*input.runtime);
}

// The body of `--check-privileges`: the root test in `dispatch` is the whole check.
base::Result<void> nothing(const ModeInput&) {
  return {};
}

// A root caller of `--uninstall-service` gets this failure; anyone else has already been stopped
// by the root test.
base::Result<void> use_systemd(const ModeInput&) {
  return base::fail("USE_SYSTEMD");
}

base::Result<void> stop_service(const ModeInput&) {
  return control_service(kUpdaterServiceId, false);
}

base::Result<void> start_services(const ModeInput&) {
  return start_updater_and_server();
}

base::Result<void> initialize(const ModeInput&) {
  return initialize_updater();
}

// Takes the folder of the server executable as the bundle and this program's own version as the
// expected one.
base::Result<void> verify_bundle(const ModeInput&) {
  const std::filesystem::path executable(kSupportedServerExecutable);
  return verify_installed_bundle(executable.parent_path(), program_version());
}

base::Result<void> snapshot_common(const ModeInput& input) {
  return snapshot_previous_version(std::filesystem::path(input.operands[0]),
                                   std::filesystem::path(input.operands[1]));
}

base::Result<void> transaction_active(const ModeInput&) {
  return Journal().transaction_active();
}

base::Result<void> verify_installed_common(const ModeInput& input) {
  return verify_installed_version(*input.runtime, input.operands[0]);
}

base::Result<void> prepare_chat_update(const ModeInput& input) {
  return spawn_chat_guard(std::string(input.operands[0]), input.installer_pid);
}

// The receiving end of `spawn_chat_guard`, which starts this program with the canonical folder,
// the installer's pid and its start time as operands.
base::Result<void> chat_guard_child(const ModeInput& input) {
  return run_chat_guard_child(std::string(input.operands[0]), input.installer_pid,
                              input.installer_start_time);
}

base::Result<void> worker(const ModeInput& input) {
  // Declared before `steps`, which is built from it, and so destroyed after it.
  const Journal journal;
  InstalledUpdateSteps steps(*input.runtime, journal);
  return run_update_worker(input.operands[0], journal, steps);
}

base::Result<void> recover(const ModeInput& input) {
  const Journal journal;
  InstalledUpdateSteps steps(*input.runtime, journal);
  return run_recovery(journal, steps);
}

// Takes no chat locks itself; `restore` calls it with the locks held.
base::Result<void> restore_guarded(const ModeInput& input) {
  const Journal journal;
  InstalledUpdateSteps steps(*input.runtime, journal);
  return restore_previous_version(std::string(input.operands[0]), std::string(input.operands[1]),
                                  steps);
}

// Chat programs stay closed while the programs are put back.
base::Result<void> restore(const ModeInput& input) {
  // Not read again, but its descriptors hold the locks: without a named variable they would be
  // closed before the restore begins.
  const ChatLocks locks = KORVEL_TRY(coordinate_chat(std::string(input.operands[0])));
  return restore_guarded(input);
}

// The count includes the word, so `--worker` with its one operand has 2. The array size must
// follow the rows: one row too many does not compile, and a size too large leaves an empty row
// without a body.
constexpr std::array<Mode, 17> modes{{
    {"--version", 1, false, false, print_version},
    {"--service", 1, false, true, service},
    {"--recover", 1, false, true, recover},
    {"--initialize", 1, false, false, initialize},
    {"--stop-service", 1, false, false, stop_service},
    {"--start-services", 1, true, false, start_services},
    {"--check-privileges", 1, true, false, nothing},
    {"--uninstall-service", 1, true, false, use_systemd},
    {"--transaction-active", 1, false, false, transaction_active},
    {"--verify-installed-bundle", 1, true, false, verify_bundle},
    {"--worker", 2, false, true, worker},
    {"--verify-installed-common", 2, false, true, verify_installed_common},
    {"--snapshot-common", 3, false, false, snapshot_common},
    {"--restore-common", 3, true, true, restore},
    {"--restore-common-guarded", 3, false, true, restore_guarded},
    {"--prepare-chat-update", 3, false, false, prepare_chat_update},
    {"--chat-guard-child", 4, false, false, chat_guard_child},
}};

// Decimal digits with at most one leading "+", within `maximum`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t maximum) {
  // Only one sign is dropped: "+5" gives 5, while "++5" fails the digit test and "+" alone is
  // empty.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `value` neither wraps nor passes `maximum`. With a maximum of
    // 4294967295 and 429496729 read so far, a 5 is accepted (4294967290 / 10 = 429496729) and a 6
    // is refused (4294967289 / 10 = 429496728). `maximum` must be at least 9 for the subtraction
    // to hold.
    if (value > (maximum - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The shape of the command line is judged before the privilege, so a wrong one gives
// "UPDATER_ARGUMENT_INVALID" to root and others alike.
base::Result<void> dispatch(std::span<const std::string_view> arguments) {
  const auto invalid = [] { return base::fail("UPDATER_ARGUMENT_INVALID"); };
  // Four is the largest count in `modes`.
  if (arguments.empty() || arguments.size() > 4) return invalid();
  for (const std::string_view argument : arguments) {
    if (!base::is_valid_utf8(argument)) return invalid();
  }
  const Mode* mode = nullptr;
  for (const Mode& candidate : modes) {
    // `--worker` without its operand matches no row and is refused like an unknown word.
    if (candidate.word == arguments[0] && candidate.count == arguments.size()) mode = &candidate;
  }
  if (mode == nullptr) return invalid();
  if (mode->root_here && ::geteuid() != 0) return base::fail("UPDATE_ADMIN_REQUIRED");

  ModeInput input;
  input.operands = arguments.subspan(1);
  if (mode->word == "--prepare-chat-update" || mode->word == "--chat-guard-child") {
    const auto pid = parse_unsigned(input.operands[1], UINT32_MAX);
    if (!pid) return base::fail("UPDATE_INSTALLER_UNKNOWN");
    input.installer_pid = static_cast<std::uint32_t>(*pid);
    // `--prepare-chat-update` has two operands and leaves the start time at 0.
    if (input.operands.size() == 3) {
      const auto start_time = parse_unsigned(input.operands[2], UINT64_MAX);
      if (!start_time) return base::fail("UPDATE_INSTALLER_UNKNOWN");
      input.installer_start_time = *start_time;
    }
  }
  if (!mode->runtime) return mode->body(input);
  // Declared outside the `try` so that it lives until the body returns; the `try` covers its
  // construction alone.
  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception&) {
    return base::fail("UPDATER_RUNTIME_FAILED");
  }
  input.runtime = &*runtime;
  return mode->body(input);
}

}  // namespace

// Every failure exits with 1; callers tell them apart by the code on standard error.
int run_updater(std::span<const std::string_view> arguments) {
  const auto outcome = dispatch(arguments);
  if (outcome) return 0;
  std::fprintf(stderr, "%s\n", outcome.error().code.c_str());
  return 1;
}

}  // namespace korvel::updater
