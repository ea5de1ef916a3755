// The firewall change of the privileged firewall command: brings the managed ufw rules (the
// allow rules marked with this system's comments) in step with a target. Only managed rules
// are ever removed; a port an administrator already allows by hand gets no managed rule.
// Runs the tools one after another on the caller's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "korvel/base/json/value.hpp"
#include "korvel/platform/firewall_inspection.hpp"
#include "korvel/platform/firewall_target.hpp"

namespace korvel::server::network {

// The apply result, or none when the change failed (rules added or removed before the
// failure stay).
boost::asio::awaitable<std::optional<base::json::JsonValue>> apply_firewall_change(
    platform::FirewallTarget target, platform::FirewallTools tools = {});

}  // namespace korvel::server::network
