// The server's side of the updater's control socket: one command per connection, framed as
// a 4-byte big-endian length and 1 to 32768 bytes of JSON each way, and only a peer running
// as root is spoken to. Failures are the updater codes ("UPDATER_NOT_INSTALLED" when nothing
// listens, "UPDATER_IDENTITY_INVALID", "UPDATER_PROTOCOL_INVALID",
// "UPDATER_MESSAGE_TOO_LARGE", "UPDATER_CONNECTION_FAILED", "UPDATER_CONNECTION_TIMEOUT",
// or the updater's own error code).
//
// Each call makes one exchange on the blocking pool, for at most 10 seconds. Any thread.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"

namespace korvel::server::updates {

inline constexpr std::string_view updater_socket_path = "/run/korvel-ai-updater/control.sock";
inline constexpr auto updater_call_deadline = std::chrono::seconds(10);
inline constexpr std::size_t updater_message_limit = 32768;

// "probe": the id of the transaction the updater reports for this data directory (none when
// it reports none), or the failure's code.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> updater_probe(
    const std::string& data_directory);
// "cancel" of the transaction `id`: success once the updater answered, or the failure's code.
boost::asio::awaitable<std::expected<void, std::string>> updater_cancel(const std::string& id);

// The answer for a failed call: 409 for the refusals of an update that cannot go on as
// asked, 503 for every other code.
base::Error update_error(std::string code);

}  // namespace korvel::server::updates
