// The network reconcile: once an administrator has authorised the server's firewall
// management (the server's privileged firewall command records that in the firewall state
// file "firewall/state.json" of the state directory), the updater, as root, keeps the managed
// ufw rules in step with the server's network settings each time the server asks. It
// recomputes the target from the data directory's `settings.json` and `tls/state.json`,
// inspects the host firewall and, when the target differs from the one last applied or the
// last application did not finish, changes the rules, recording each step in the state file.
//
// The state file is never created here; it is rewritten whole from the object read, other keys
// untouched: a key set again keeps its place, a new one goes to the end, and removing
// `pending_target` moves the last key into its place. Locks, both only tried: the firewall
// folder's "instance.lock", then the server's "firewall-plans/configuration.lock".
//
// Threads: a coroutine on the broker's thread; its file steps block it, and it waits only
// while a firewall tool runs. Abandoning it kills the running tool and releases both locks.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/json/value.hpp"
#include "korvel/platform/firewall_inspection.hpp"
#include "korvel/platform/firewall_target.hpp"
#include "korvel/platform/private_dir.hpp"
#include "korvel/updater/config.hpp"

namespace korvel::updater {

// At most this many bytes of each JSON file are read.
inline constexpr std::size_t kFirewallJsonReadLimit = 1048576;

// Where the reconcile finds the state directory and the firewall tools: the installed
// system's, changed only by tests.
struct NetworkReconcilePaths {
  std::filesystem::path state_directory = std::string(kUpdaterStateDirectory);
  platform::FirewallTools tools;
};

// Success, or the code of the step that refused or failed (see the .cpp for the steps).
boost::asio::awaitable<base::Result<void>> reconcile_network(const Config& config,
                                                             NetworkReconcilePaths paths = {});

// The JSON value of the file `name` in `directory`, by the updater's reading rule within
// kFirewallJsonReadLimit bytes: an empty object when `missing_allowed` and nothing is there
// (a link counts as something); FIREWALL_CONFIGURATION_UNSAFE when it cannot be opened as a
// regular file with one link, FIREWALL_CONFIGURATION_INVALID when it does not read.
base::Result<base::json::JsonValue> read_json_object_file(const platform::SafeDirectory& directory,
                                                          const std::string& name,
                                                          bool missing_allowed);

// A JSON integer 1 to 65535 written without sign, fraction or exponent;
// FIREWALL_CONFIGURATION_INVALID otherwise.
base::Result<std::uint16_t> port_from_json(const base::json::JsonValue& value);

// The target the server's settings and TLS state ask for (a key absent, or looked up in a
// value that is not an object, reads as null); FIREWALL_CONFIGURATION_INVALID for settings
// the server could not be running with.
base::Result<platform::FirewallTarget> compute_firewall_target(
    const base::json::JsonValue& settings, const base::json::JsonValue& tls_state);

}  // namespace korvel::updater
