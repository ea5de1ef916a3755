// The server body: binds the HTTP listeners for the configured access mode and port,
// announces readiness, moves the listeners when the access mode or the port changes, and
// stops in order when the shutdown token is cancelled. Runs as one task on the server's
// runtime; everything it starts shares the application state. `connections` places the
// listeners' connections (see ServeOptions).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/server.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::startup {

// Nothing after a clean stop; "PORT_UNAVAILABLE", "LISTENER_UNAVAILABLE" or the TLS state's
// read error when the server cannot start serving.
boost::asio::awaitable<base::Result<void>> run_server(state::AppState state,
                                                      base::http::ServeOptions connections = {});

}  // namespace korvel::server::startup
