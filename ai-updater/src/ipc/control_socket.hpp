// The broker's control socket: `control.sock` (root, the server's group, 0660) in its own
// root-owned 0755 folder, served one connection at a time, each for at most 10 seconds from
// its accept; and the signal task that ends it. Everything runs on the service's single
// thread; a stalled client holds up the next one for at most the deadline.
#pragma once

#include <chrono>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "control_request.hpp"
#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/error.hpp"
#include "korvel/updater/config.hpp"

namespace korvel::updater {

inline constexpr auto kConnectionDeadline = std::chrono::seconds(10);
// The pause before another accept after a failure the system recovers from (an interrupted
// call, an aborted connection, no descriptor or memory left for the moment).
inline constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);

// Cancels `shutdown` on the first SIGTERM or SIGINT (at once when SIGTERM cannot be
// watched), then ends.
boost::asio::awaitable<void> wait_for_shutdown_signal(base::CancellationSource shutdown);

// Sets the socket up at `socket_path` and serves it until `shutdown` is cancelled: success
// then (the socket file stays; the next start replaces it). "UPDATER_IPC_FAILED" when the
// folder, the socket file, its owner or mode cannot be set up, the folder is not root's, or
// an accept fails for good; "UPDATER_IDENTITY_INVALID" when an accepted peer's credentials
// cannot be read. A connection under way when `shutdown` comes is finished first.
boost::asio::awaitable<base::Result<void>> run_control_socket(Config config,
                                                              base::CancellationToken shutdown,
                                                              ControlHandler& handler,
                                                              std::filesystem::path socket_path);

}  // namespace korvel::updater
