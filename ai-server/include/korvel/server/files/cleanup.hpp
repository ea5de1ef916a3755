// The background task that sweeps the user file store while the server runs, so that expired,
// deleted and abandoned files leave the disk even when no request touches the store: each
// round waits 60 seconds of the state's clock after the previous one ended, then sweeps on the
// blocking pool, printing "FILE_CLEANUP_FAILED" on standard error when the sweep fails. It
// ends when the shutdown token is cancelled while it waits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/server/state/app_state.hpp"

namespace korvel::server::files {

boost::asio::awaitable<void> file_cleanup_task(state::AppState state);

}  // namespace korvel::server::files
