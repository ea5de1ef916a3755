// The frame of the control socket's messages, the same in both directions: a 4-byte
// big-endian length N, 1 <= N <= kMessageLimit, then exactly N bytes of JSON. One request and
// at most one reply per connection. The server writes its request and reads the reply with
// these; the updater reads the request and writes the reply.
//
// Coroutines on the socket's executor; one frame operation on a socket at a time. They honour
// asio cancellation (a deadline racing them abandons the read or write). Failures:
// "UPDATER_CONNECTION_FAILED" (a failed read or write, or the stream ending inside a frame)
// and "UPDATER_MESSAGE_TOO_LARGE" (a length outside the range: an announced one is refused
// before its body is read or allocated, a body to send before anything is written).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "korvel/base/error.hpp"

namespace korvel::updater {

inline constexpr std::size_t kMessageLimit = 32768;

using ControlSocket = boost::asio::local::stream_protocol::socket;

// The body of one frame. Nothing after it is read or awaited.
boost::asio::awaitable<base::Result<std::string>> read_frame(ControlSocket& socket);

// Writes `body` as one frame, its length and then its bytes, each completely.
boost::asio::awaitable<base::Result<void>> write_frame(ControlSocket& socket,
                                                       std::string_view body);

// The connected peer as the kernel reports it (SO_PEERCRED), read once per connection; none
// when it cannot be read or comes back in an unexpected size.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<PeerCredentials> read_peer_credentials(ControlSocket& socket);

}  // namespace korvel::updater
