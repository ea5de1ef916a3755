// One accepted connection of the control socket: the peer must be the running server (the
// main process of its unit, running the configured executable under the configured user id)
// before anything is read; then one framed `Request`, its command, and one framed `Reply`.
// Codes of its own: "UPDATER_SERVICE_REQUIRED" (any other peer, also when the server's main
// process cannot be read), "UPDATER_CONNECTION_FAILED", "UPDATER_MESSAGE_TOO_LARGE" (the
// frame), "UPDATER_PROTOCOL_INVALID" (a body that is no `Request`, or a protocol other than
// 2), "UPDATE_DATA_DIRECTORY_UNSUPPORTED", "UPDATE_TIMEOUT_INVALID",
// "UPDATE_DOWNGRADE_REFUSED" and "UPDATE_IN_PROGRESS"; the codes of the operations it calls
// pass through unchanged.
//
// Threads: one `ControlHandler` per process, used on the service's thread only, one
// connection at a time. The identity check, the installed version and the journal calls
// block that thread (each bounded by its own time limit); the staging task it starts runs on
// the same runtime. The staging slot is the one piece of state kept between connections.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "control_actions.hpp"
#include "korvel/base/error.hpp"
#include "korvel/updater/config.hpp"
#include "korvel/updater/frames.hpp"
#include "korvel/updater/messages.hpp"
#include "korvel/updater/system_commands.hpp"

namespace korvel::updater {

// The programs and folders the commands use; the installed system's unless a test gives
// stand-ins.
struct ControlSystem {
  std::filesystem::path systemctl{kSystemctl};
  std::filesystem::path state_directory{kUpdaterStateDirectory};
};

// What a command answers: a transaction, nothing, or an error code.
using CommandAnswer = base::Result<std::optional<Transaction>>;

// The peer is the server unit's main process, runs `config.server_executable` and has
// `config.server_uid`; its group is not looked at. "UPDATER_SERVICE_REQUIRED" otherwise.
base::Result<void> check_peer_identity(pid_t pid, uid_t uid, const Config& config,
                                       const std::filesystem::path& systemctl = kSystemctl);

class ControlHandler {
 public:
  explicit ControlHandler(ControlActions& actions, ControlSystem system = {});
  ControlHandler(const ControlHandler&) = delete;
  ControlHandler& operator=(const ControlHandler&) = delete;

  // Serves the connection to its end; the caller closes it. Abandoned at the point where it
  // waits when the caller cancels it (its deadline): no reply is written after that.
  boost::asio::awaitable<void> handle(ControlSocket& connection, const Config& config,
                                      PeerCredentials peer);

  // The command's body, for a request already read and checked.
  boost::asio::awaitable<CommandAnswer> run_command(const Command& command, const Config& config);

 private:
  CommandAnswer probe(const Probe& probe, const Config& config);
  CommandAnswer stage(const Stage& stage, const Config& config,
                      const boost::asio::any_io_executor& executor);
  CommandAnswer cancel(const Cancel& cancel);
  CommandAnswer apply(const Apply& apply);
  void abort_staging();

  ControlActions& actions_;
  ControlSystem system_;
  // The abort of the staging task most recently started, or none. Only the service's thread
  // touches it, so no mutex guards it.
  std::shared_ptr<boost::asio::cancellation_signal> staging_;
};

}  // namespace korvel::updater
