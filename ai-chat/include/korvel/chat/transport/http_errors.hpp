// The chat program's reading of an HTTP client failure (korvel/base/http/client.hpp): which
// of its four transport codes the user sees. Pure; any thread.
#pragma once

#include "korvel/chat/store/error.hpp"

namespace korvel::chat::transport {

// SERVER_TLS_REJECTED for a server certificate refused while connecting, SERVER_TIMEOUT for
// the connect or the request deadline, SERVER_UNREACHABLE for any other resolve, connect
// or handshake failure (a proxy that refused or broke off included), CONNECTION_INTERRUPTED
// for everything else. Never a status.
Error map_http_error(const base::Error& client_error);

}  // namespace korvel::chat::transport
