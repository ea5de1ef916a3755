// HTTP/2 on a connection of serve_loop or serve_tls_loop: which protocol the client speaks,
// told by its first bytes, and the loop that moves bytes between the socket and the HTTP/2
// glue. Runs on the socket's strand; instantiated for the plain and the TLS stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "session.hpp"

namespace korvel::base::http::detail::http2 {

enum class Protocol { http1, http2, gone };

// Reads the connection's first bytes into `buffer` until they are the HTTP/2 client preface
// or cannot become it, within the header time of the connection's start. Both protocols
// begin this way: prior knowledge on the plain port, ALPN "h2" over TLS.
template <class Stream>
boost::asio::awaitable<Protocol> sniff_protocol(http1::Session<Stream>& session,
                                                boost::beast::flat_buffer& buffer);

// Serves HTTP/2 until the peer, an error, a flood or a stop ends the connection. `buffer`
// holds what was read so far, the preface first. A graceful stop sends GOAWAY at once; the
// open streams go on until they end or the grace passes (the connection's stop closes it).
template <class Stream>
boost::asio::awaitable<void> run_h2_session(http1::Session<Stream>& session,
                                            boost::beast::flat_buffer& buffer);

extern template boost::asio::awaitable<Protocol> sniff_protocol(
    http1::Session<http1::tcp::socket>& session, boost::beast::flat_buffer& buffer);
extern template boost::asio::awaitable<Protocol> sniff_protocol(
    http1::Session<http1::TlsStream>& session, boost::beast::flat_buffer& buffer);
extern template boost::asio::awaitable<void> run_h2_session(
    http1::Session<http1::tcp::socket>& session, boost::beast::flat_buffer& buffer);
extern template boost::asio::awaitable<void> run_h2_session(
    http1::Session<http1::TlsStream>& session, boost::beast::flat_buffer& buffer);

}  // namespace korvel::base::http::detail::http2
