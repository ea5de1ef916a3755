// Turning the stop signals of the operating system into the server's shutdown.
//
// `shutdown_signal_task` waits for SIGTERM or SIGINT and then cancels `shutdown`; it does
// nothing more (a second signal finds it ended). It is started once, detached. When the
// handler cannot be registered it writes "signal: " and the system's error to standard error
// and ends without cancelling. Safe to start from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/async/cancellation.hpp"

namespace korvel::base::http {

boost::asio::awaitable<void> shutdown_signal_task(CancellationSource shutdown);

}  // namespace korvel::base::http
