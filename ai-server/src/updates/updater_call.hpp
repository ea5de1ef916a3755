// The one way the server reaches the updater: `updater_call` sends one command over a new
// connection to the control socket and gives the reply's transaction (none when the updater
// sent none) or the failure's code (updater_client.hpp). A coroutine on the caller's runtime;
// any thread; calls are independent.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/updater/messages.hpp"

namespace korvel::server::updates {

using UpdaterAnswer = std::expected<std::optional<updater::Transaction>, std::string>;

// `command` must stay alive until the call completes.
boost::asio::awaitable<UpdaterAnswer> updater_call(const updater::Command& command);

}  // namespace korvel::server::updates
