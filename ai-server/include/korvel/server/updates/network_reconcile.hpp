// The installed server's reminder to the updater: every 10 s it asks, with
// `reconcile_network`, that the managed firewall rules be brought in step with the server's
// exposure (the updater runs as root; the server cannot change the firewall). A server
// started by hand or from another path asks nothing. What the updater answers is its own
// business: every outcome is dropped.
//
// One task per server, on its runtime; it holds no lock and keeps no state.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/async/cancellation.hpp"
#include "korvel/base/clock.hpp"

namespace korvel::server::updates {

inline constexpr std::chrono::seconds network_reconcile_interval{10};

// Ends at once unless `installed`; else one call `interval` after start and after the end of
// each call, until `stop` is cancelled (seen while waiting, so a call in progress ends first).
boost::asio::awaitable<void> network_reconcile_task(
    const base::Clock& clock, base::CancellationToken stop, bool installed,
    std::chrono::steady_clock::duration interval = network_reconcile_interval);

}  // namespace korvel::server::updates
