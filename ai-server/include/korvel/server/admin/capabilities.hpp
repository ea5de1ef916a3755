// GET /api/v1/capabilities: the fixed document that tells client programs what this server
// offers (API subset, features, attachments, Responses behaviour, limits, locales). Built from
// literals on every call; only the scope check reads the state. Any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/error.hpp"
#include "korvel/base/http/message.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/http/auth.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::admin {

// The document, or "ACCESS_DENIED" when the caller may not use inference.
base::Result<base::json::JsonValue> capabilities_document(const http::Auth& caller,
                                                          const state::AppState& state);

boost::asio::awaitable<base::http::Response> capabilities(state::AppState state,
                                                          base::http::Request& request);

}  // namespace korvel::server::admin
