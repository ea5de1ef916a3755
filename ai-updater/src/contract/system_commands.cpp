/*
 * Runs system programs to completion and builds the updater's service, worker and package
 * operations on that. The operations fill in a SystemCommand and pass it to run_system_command,
 * which blocks the calling thread on a private event loop. An empty outcome means no usable
 * result, while a program that ran and failed still gives an outcome. Most operations fold both
 * cases into one error code through run_command_checked. A worker is started by placing a copy of
 * the running executable in a folder for its transaction, then enabling and starting its unit.
 */
#include "korvel/updater/system_commands.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>

#include "korvel/base/unicode_text.hpp"
#include "korvel/base/utf8.hpp"
#include "korvel/base/uuid.hpp"
#include "korvel/platform/child_process.hpp"
#include "korvel/updater/private_directory.hpp"
#include "korvel/updater/release.hpp"

namespace korvel::updater {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Root-owned, and writable by nobody else.
bool root_owned_unwritable(const fs::path& path) {
  // stat follows symlinks, so the target's owner and mode are judged, and a path that cannot be
  // read fails. Mask 022 covers group and other write: 0755 passes, 0775 leaves 020 and does not.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && info.st_uid == 0 && (info.st_mode & 022) == 0;
}

}  // namespace

SystemCommand new_system_command(const fs::path& program) {
  return SystemCommand{program, {}, {}};
}

// The outcome is empty when the program cannot be spawned or waited for, runs past the time limit,
// or writes more than `output_limit` bytes. A non-zero exit is not among these: it gives an
// outcome with `succeeded` false.
std::optional<CommandOutcome> run_system_command(
    const SystemCommand& command, bool capture_output,
    std::optional<std::chrono::milliseconds> time_limit, std::size_t output_limit) {
  platform::SpawnOptions options;
  options.program = command.program;
  options.arguments = command.arguments;
  options.environment = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                         {"LC_ALL", "C.UTF-8"},
                         {"DEBIAN_FRONTEND", "noninteractive"}};
  options.environment.insert(options.environment.end(), command.extra_environment.begin(),
                             command.extra_environment.end());
  if (capture_output) options.stdout_mode = platform::Stdio::pipe;
  asio::io_context io;
  auto child = platform::spawn_process(io.get_executor(), options);
  if (!child) return std::nullopt;

  std::optional<CommandOutcome> outcome;
  bool expired = false;
  asio::steady_timer deadline(io);
  // The coroutine reaches its captures through this closure, so the closure needs a name that
  // lives until io.run() returns.
  auto run = [&]() -> asio::awaitable<void> {
    CommandOutcome result;
    bool too_long = false;
    if (auto* pipe = child->stdout_pipe()) {
      std::array<char, 4096> buffer{};
      for (;;) {
        auto [error, got] = co_await pipe->async_read_some(asio::buffer(buffer),
                                                           asio::as_tuple(asio::use_awaitable));
        // Past the limit the pipe is still drained but nothing more is stored, so the child does
        // not block on a full pipe. The buffer holds at most `output_limit` plus one 4096-byte
        // read.
        if (!too_long) result.output.append(buffer.data(), got);
        if (result.output.size() > output_limit) too_long = true;
        if (error) break;
      }
    }
    const auto status = co_await child->async_wait();
    // Without this, io.run() would keep waiting for the timer after the child has ended. The
    // cancelled wait reaches its handler with an error set, and the handler then leaves `expired`
    // alone.
    deadline.cancel();
    if (!status || expired || too_long) co_return;
    result.succeeded = status->success();
    outcome = std::move(result);
  };
  if (time_limit) {
    deadline.expires_after(*time_limit);
    deadline.async_wait([&](const boost::system::error_code& error) {
      if (error) return;
      expired = true;
      (void)child->signal(SIGKILL);
      // A grandchild may still hold the output pipe open; stop reading it.
      if (auto* pipe = child->stdout_pipe()) {
        // Closing the pipe ends the pending read with an error, which breaks the read loop and
        // lets the coroutine go on to reap the child.
        boost::system::error_code ignored;
        pipe->close(ignored);
      }
    });
  }
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  return outcome;
}

base::Result<void> run_command_checked(const SystemCommand& command, std::string_view code) {
  const auto outcome = run_system_command(command);
  if (!outcome || !outcome->succeeded) return base::fail(code);
  return {};
}

std::string worker_unit_name(std::string_view transaction_id) {
  return "korvel-ai-update-worker@" + std::string(transaction_id) + ".service";
}

// An id other than kUpdaterServiceId selects the server unit.
base::Result<void> control_service(std::string_view service_id, bool start,
                                   const fs::path& systemctl) {
  SystemCommand command = new_system_command(systemctl);
  command.arguments = {start ? "start" : "stop",
                       std::string(service_id == kUpdaterServiceId ? kUpdaterUnit : kServerUnit)};
  return run_command_checked(command, "UPDATE_SERVICE_FAILED");
}

// The server goes down first and comes back last in start_updater_and_server. If the first step
// fails, the second is not tried.
base::Result<void> stop_server_and_updater(const fs::path& systemctl) {
  KORVEL_TRY(control_service(kServerServiceId, false, systemctl));
  return control_service(kUpdaterServiceId, false, systemctl);
}

base::Result<void> start_updater_and_server(const fs::path& systemctl) {
  KORVEL_TRY(control_service(kUpdaterServiceId, true, systemctl));
  return control_service(kServerServiceId, true, systemctl);
}

base::Result<std::uint32_t> start_update_worker_unit(std::string_view transaction_id,
                                                     const fs::path& state_directory,
                                                     const fs::path& systemctl) {
  // The id becomes part of a path and of a unit name below, so its form is checked before either
  // is built.
  if (!base::is_uuid_text(transaction_id)) return base::fail("UPDATE_TRANSACTION_INVALID");
  const fs::path folder = state_directory / "workers" / std::string(transaction_id);
  KORVEL_TRY(ensure_private_directory(folder));
  const fs::path target = folder / "korvel-ai-updater";
  std::error_code error;
  // A copy already there is kept, so starting the same transaction's worker again does not replace
  // its program. The mode is still reset to 0700 each time.
  if (!fs::exists(target, error)) {
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error || !fs::copy_file(self, target, fs::copy_options::overwrite_existing, error) || error)
      return base::fail("UPDATE_WORKER_UNAVAILABLE");
  }
  fs::permissions(target, fs::perms::owner_all, error);
  if (error) return base::fail("UPDATE_WORKER_UNAVAILABLE");
  const std::string unit = worker_unit_name(transaction_id);
  SystemCommand enable = new_system_command(systemctl);
  // Enabling does not start the unit; it comes first, so a unit that cannot be enabled is not
  // started.
  enable.arguments = {"enable", unit};
  KORVEL_TRY(run_command_checked(enable, "UPDATE_WORKER_UNAVAILABLE"));
  SystemCommand start = new_system_command(systemctl);
  // With --no-block, success means the start job was queued, not that the worker runs. No pid is
  // known yet, hence the 0 returned.
  start.arguments = {"start", "--no-block", unit};
  KORVEL_TRY(run_command_checked(start, "UPDATE_WORKER_UNAVAILABLE"));
  return 0u;
}

void disable_update_worker_unit(std::string_view transaction_id, const fs::path& systemctl) {
  SystemCommand command = new_system_command(systemctl);
  command.arguments = {"disable", worker_unit_name(transaction_id)};
  (void)run_system_command(command);
}

// False also covers a query that failed or timed out. The broker then starts the unit again, which
// systemd treats as a no-op if it is in fact active.
bool update_worker_unit_is_active(std::string_view transaction_id, const fs::path& systemctl) {
  SystemCommand command = new_system_command(systemctl);
  command.arguments = {"is-active", "--quiet", worker_unit_name(transaction_id)};
  const auto outcome = run_system_command(command, false, kQueryTimeout);
  return outcome && outcome->succeeded;
}

base::Result<void> install_package(const fs::path& package, const fs::path& dpkg) {
  SystemCommand command = new_system_command(dpkg);
  // --force-confold keeps locally changed configuration files without asking, since nobody is
  // there to answer a prompt.
  command.arguments = {"--force-confold", "--install", package.string()};
  command.extra_environment = {{"KORVEL_COMMON_UPDATE", "1"}};
  return run_command_checked(command, "UPDATE_INSTALL_FAILED");
}

base::Result<std::string> query_installed_version(const fs::path& executable) {
  const auto unavailable = [] { return base::fail("UPDATE_INSTALLED_VERSION_UNAVAILABLE"); };
  // Checked before the program is run with this process's rights. The folder matters too, because
  // whoever can write to it can swap the file.
  if (!executable.is_absolute() || !root_owned_unwritable(executable) ||
      !root_owned_unwritable(executable.parent_path()))
    return unavailable();
  SystemCommand command = new_system_command(executable);
  command.arguments = {"--version"};
  const auto outcome = run_system_command(command, true, kQueryTimeout, kVersionOutputLimit);
  if (!outcome || !outcome->succeeded || !base::is_valid_utf8(outcome->output))
    return unavailable();
  const std::string version(base::trim_unicode_white_space(outcome->output));
  // Parsing only validates here: the trimmed text itself is returned, and a malformed version
  // passes on the parser's own error code.
  if (auto parsed = parse_release_version(version); !parsed) return base::fail(parsed.error());
  return version;
}

}  // namespace korvel::updater
