// GET /health (is the server up, which version) and GET /api/v1/status (the overview the
// console and the chat program show). Handlers of the route table; they may run on many
// threads at once and take the main lock only while copying.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/http/message.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::admin {

// The program's version, as --version prints it.
extern const std::string_view program_version;

boost::asio::awaitable<base::http::Response> health(base::http::Request& request);
boost::asio::awaitable<base::http::Response> status(state::AppState state,
                                                    base::http::Request& request);

}  // namespace korvel::server::admin
