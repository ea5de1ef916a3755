// One HTTP/1.1 connection of serve_loop or serve_tls_loop.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "korvel/base/http/server.hpp"
#include "listener_access.hpp"

namespace korvel::base::http::detail {

// Serves the connection until the peer or a shutdown ends it; never throws. Runs on the
// socket's executor, which must be a strand.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::optional<boost::asio::ip::address> peer,
                                              std::shared_ptr<const Handler> handler,
                                              std::shared_ptr<ListenerHandle> handle,
                                              ServeOptions options, ConnectionCount count);

// The same over TLS with `context`: the handshake first, within the handshake time.
boost::asio::awaitable<void> serve_tls_connection(boost::asio::ip::tcp::socket socket,
                                                  std::optional<boost::asio::ip::address> peer,
                                                  std::shared_ptr<boost::asio::ssl::context> context,
                                                  std::shared_ptr<const Handler> handler,
                                                  std::shared_ptr<ListenerHandle> handle,
                                                  ServeOptions options, ConnectionCount count);

}  // namespace korvel::base::http::detail
