// The external commands through which the updater acts on the machine: the service manager's
// verbs on the server, updater and worker units, the package manager, and the installed
// server's version report. Every child gets an emptied environment of exactly PATH,
// LC_ALL=C.UTF-8 and DEBIAN_FRONTEND=noninteractive (plus what a command adds), standard
// input, output and error on the null device unless the output is captured, and its
// arguments one by one without a shell.
//
// Queries (`show`, `is-active`, `--version`) are killed after kQueryTimeout and answer their
// operation's failure: the broker runs them inside the task that serves the control socket,
// so a hung child must not freeze it. Starts, stops and dpkg wait as long as they take.
//
// Every call blocks its thread until its child has ended (each runs its own I/O context);
// any thread. Failures are the upper-case code texts named below. The program paths are the
// installed system's; tests give stand-ins.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/base/error.hpp"

namespace korvel::updater {

inline constexpr std::string_view kSystemctl = "/usr/bin/systemctl";
inline constexpr std::string_view kDpkg = "/usr/bin/dpkg";
inline constexpr std::string_view kServerUnit = "korvel-ai-server.service";
inline constexpr std::string_view kUpdaterUnit = "korvel-ai-updater.service";
// The service identifier of `control_service` that selects the updater's unit; every other
// identifier selects the server's.
inline constexpr std::string_view kUpdaterServiceId = "KorvelAIServerUpdater";
inline constexpr std::string_view kServerServiceId = "KorvelAIServer";

inline constexpr std::chrono::seconds kQueryTimeout{10};
// The longest `--version` answer that is read as a version.
inline constexpr std::size_t kVersionOutputLimit = 128;

// A prepared child: program (absolute), arguments, variables beyond the fixed three.
struct SystemCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> extra_environment;
};

SystemCommand new_system_command(const std::filesystem::path& program);

// How a command run to its end went: whether it exited with status 0, and its standard
// output when captured. None when it could not be started, was killed after its time limit,
// or (captured) printed more than `output_limit` bytes.
struct CommandOutcome {
  bool succeeded = false;
  std::string output;
};
std::optional<CommandOutcome> run_system_command(
    const SystemCommand& command, bool capture_output = false,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
    std::size_t output_limit = 65536);

// Runs the command without a time limit; `code` unless it exits with status 0.
base::Result<void> run_command_checked(const SystemCommand& command, std::string_view code);

// "korvel-ai-update-worker@" + id + ".service".
std::string worker_unit_name(std::string_view transaction_id);

// `systemctl start|stop` of the unit the identifier selects, waiting for the job;
// UPDATE_SERVICE_FAILED.
base::Result<void> control_service(std::string_view service_id, bool start,
                                   const std::filesystem::path& systemctl = kSystemctl);
// Stops the server, then (only when that worked) the updater; the first failure.
base::Result<void> stop_server_and_updater(const std::filesystem::path& systemctl = kSystemctl);
// Starts the updater, then (only when that worked) the server; the first failure.
base::Result<void> start_updater_and_server(const std::filesystem::path& systemctl = kSystemctl);

// Enables the worker unit of a transaction, then starts it without waiting; 0, as no process
// id is known then. UPDATE_TRANSACTION_INVALID for an id that is no UUID text (nothing run);
// UPDATE_WORKER_UNAVAILABLE when a command fails; the codes of ensure_private_directory for
// the worker folder. The worker runs the copy state_directory/workers/<id>/korvel-ai-updater
// of this program (made when missing, set to 0700), so a package that replaces the installed
// updater does not replace the running worker's file.
base::Result<std::uint32_t> start_update_worker_unit(
    std::string_view transaction_id, const std::filesystem::path& state_directory,
    const std::filesystem::path& systemctl = kSystemctl);
// `systemctl disable` of the worker unit; failures are ignored.
void disable_update_worker_unit(std::string_view transaction_id,
                                const std::filesystem::path& systemctl = kSystemctl);
// `systemctl is-active --quiet` of the worker unit: yes only for status 0; no when it cannot
// run or is killed after kQueryTimeout.
bool update_worker_unit_is_active(std::string_view transaction_id,
                                  const std::filesystem::path& systemctl = kSystemctl);

// `dpkg --force-confold --install <package>` with KORVEL_COMMON_UPDATE=1;
// UPDATE_INSTALL_FAILED.
base::Result<void> install_package(const std::filesystem::path& package,
                                   const std::filesystem::path& dpkg = kDpkg);

// Runs `<executable> --version` and reads its answer: at most kVersionOutputLimit bytes of
// UTF-8, trimmed of white space, which must be a release version. Before it runs, the
// executable and its folder must belong to root without group or other write permission,
// since root runs it. UPDATE_INSTALLED_VERSION_UNAVAILABLE (also for a failed exit or one
// killed after kQueryTimeout); UPDATE_VERSION_INVALID for an answer that is no version.
base::Result<std::string> query_installed_version(const std::filesystem::path& executable);

}  // namespace korvel::updater
