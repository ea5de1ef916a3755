// The server's side of the updater's control socket: one command per connection, framed as
// a 4-byte big-endian length and 1 to 32768 bytes of JSON each way, and only a peer running
// as root is spoken to (nothing is sent to another). Failures are the updater codes
// ("UPDATER_NOT_INSTALLED" when nothing listens, "UPDATER_IDENTITY_INVALID",
// "UPDATER_PROTOCOL_INVALID", "UPDATER_MESSAGE_TOO_LARGE", "UPDATER_CONNECTION_FAILED",
// "UPDATER_CONNECTION_TIMEOUT"), or the updater's own error code when it is one (free text
// from the peer becomes "UPDATER_PROTOCOL_INVALID").
//
// The exchange runs on the caller's runtime, never on a blocking thread, for at most 10
// seconds from the call; calls are independent and may run at once from any thread. The
// commands themselves are the updater contract's (src/updates/updater_call.hpp).
#pragma once

#include <chrono>
#include <string>

#include "korvel/base/error.hpp"

namespace korvel::server::updates {

// The socket path and the frame are the updater contract's (service_settings.hpp,
// frames.hpp), so both sides build in the same ones.
inline constexpr auto updater_call_deadline = std::chrono::seconds(10);

// The answer for a failed call: 409 for the refusals of an update that cannot go on as
// asked, 503 for every other code.
base::Error update_error(std::string code);

}  // namespace korvel::server::updates
