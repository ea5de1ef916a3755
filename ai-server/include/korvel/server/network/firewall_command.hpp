// The privileged firewall command: the server program run once by root to apply a firewall
// plan, to bring the managed ufw rules in step with the stored settings, or to remove them.
// It acts on the installed system only (the updater's configuration names the program and
// its data directory), takes the network configuration lock and the journal lock without
// waiting, and records each run in the firewall journal it shares with the updater: an
// "applying" record before the firewall changes, a "completed" one after.
//
// One run per process, on a runtime of its own; blocks the calling thread until it ends.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"

namespace korvel::server::network {

// The journal's folder, inside the updater's state directory.
inline constexpr std::string_view firewall_journal_folder = "firewall";

// One mode to its end: apply (a plan identifier), synchronise (none), remove (`remove`).
// The apply result as compact JSON, or the run's code.
boost::asio::awaitable<base::Result<std::string>> firewall_command(std::optional<std::string> plan,
                                                                   bool remove);

// Runs `firewall_command`, prints the result line on standard output (status 0) or the code
// on standard error (status 1), and gives the exit status.
int run_firewall_command_program(std::optional<std::string> plan, bool remove);

}  // namespace korvel::server::network
