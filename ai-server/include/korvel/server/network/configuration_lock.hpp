// The network configuration lock: an exclusive advisory `flock` on
// "firewall-plans/configuration.lock" in the data directory, shared across processes with the
// firewall command and the updater, so every change of the server's exposure (access, port,
// TLS, firewall rules) runs alone. The held lock is the open file: dropping the descriptor
// releases it. Before the lock file exists nothing is locked.
//
// Lock order: this file lock before the main lock of the application state. Stateless;
// any thread may call these functions.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/clock.hpp"
#include "korvel/base/error.hpp"
#include "korvel/base/unique_fd.hpp"

namespace korvel::server::network {

inline constexpr std::string_view configuration_lock_file = "firewall-plans/configuration.lock";
// How long a configuration change waits for another holder, and how often it retries.
inline constexpr std::chrono::seconds configuration_lock_wait{10};
inline constexpr std::chrono::milliseconds configuration_lock_retry{50};

// The held lock; none when the lock file does not exist.
using ConfigurationLock = std::optional<base::UniqueFd>;

// One attempt, never waiting. "FIREWALL_PLAN_UNSAFE" 400 when the file is not a regular file
// with a single link or is a symbolic link, the error of the path check for a ".." step or
// a linked folder on the way, "NETWORK_CONFIGURATION_BUSY" 409 when another holder has it.
base::Result<ConfigurationLock> lock_network_configuration(
    const std::filesystem::path& data_directory);

// Repeats the attempt every 50 ms on `clock` while the lock is busy, up to 10 s after the
// first attempt; then "NETWORK_CONFIGURATION_BUSY". Other errors end the wait at once.
// The retries sleep on the clock, never blocking a thread.
boost::asio::awaitable<base::Result<ConfigurationLock>> wait_network_configuration_lock(
    const base::Clock& clock, std::filesystem::path data_directory);

}  // namespace korvel::server::network
