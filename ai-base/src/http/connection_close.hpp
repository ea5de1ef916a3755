// Closing a connection so that the peer reads the answer: over TLS the close_notify first,
// then the socket's sending side.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "connection_stream.hpp"

namespace korvel::base::http::detail::http1 {

// Ends the sending side: a FIN.
asio::awaitable<void> close_sending(tcp::socket& socket);
// The TLS close first.
asio::awaitable<void> close_sending(TlsStream& stream);

// Ends the sending side, then reads and drops what the peer still sends for a short while.
asio::awaitable<void> linger_close(tcp::socket& socket);
// The TLS close first, then what a plain socket does: the peer may still be sending.
asio::awaitable<void> linger_close(TlsStream& stream);

}  // namespace korvel::base::http::detail::http1
