// PUT /api/v1/tls: switching HTTPS on (checked here, applied in the background under an
// operation of kind "tls", answered 202 {"id"}) or off (done here, answered 200
// {"enabled": false}).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvel/base/http/message.hpp"
#include "korvel/server/admin/route_call.hpp"
#include "korvel/server/tls/config.hpp"

namespace korvel::server::admin {

boost::asio::awaitable<base::Result<base::http::Response>> changeTls(const AdminCall& call,
                                                                     tls::TlsChange body);

}  // namespace korvel::server::admin
